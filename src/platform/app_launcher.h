#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvane {

// What to open: an application bundle, the arguments after argument 0, and variables to set
// over the launcher's own environment (a later entry of the same name wins).
struct AppLaunchRequest {
  std::filesystem::path bundle;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
};

// How it went: the new process's id (0 when none is known), or a readable description of why
// it could not be started.
struct AppLaunchOutcome {
  std::int32_t pid = 0;
  std::optional<std::string> error;
};

// Opens application bundles the way a desktop's launcher does: the application runs on its
// own, not as a child of the caller, and outlives it.
class AppLauncher {
 public:
  virtual ~AppLauncher() = default;

  // Starts the bundle's executable and calls `completion` exactly once, on a thread of the
  // launcher's choosing, possibly before this call returns. The caller must not rely on the
  // completion arriving in any bounded time.
  virtual void openApplication(AppLaunchRequest request,
                               std::function<void(AppLaunchOutcome)> completion) = 0;
};

// The executable inside a bundle: Contents/MacOS/ + the bundle's CFBundleExecutable, or
// "Claude" when the bundle names none, or names something that is not a plain file name
// (a name with "/" or a dot entry would lead out of Contents/MacOS/).
std::filesystem::path bundleExecutable(const std::filesystem::path& bundle);

// The running system's launcher.
std::shared_ptr<AppLauncher> systemAppLauncher();

}  // namespace halvane
