#include "platform/directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace halvane {

namespace {

// An XDG variable counts only when it holds an absolute path; relative values are invalid
// and ignored, as the base-directory convention requires.
std::filesystem::path xdgOr(const char* variable, const std::filesystem::path& fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  return homeDirectory() / fallback;
}

}  // namespace

std::filesystem::path homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "/";
}

std::filesystem::path applicationSupportDirectory() {
  return xdgOr("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path libraryDirectory() {
  return xdgOr("XDG_STATE_HOME", ".local/state");
}

}  // namespace halvane
