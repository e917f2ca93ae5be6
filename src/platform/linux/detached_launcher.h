#pragma once

#include "platform/app_launcher.h"

namespace halvane {

// Opens a bundle by starting its executable detached from the caller:
// - a first child forks the application and exits at once, so the application is adopted by
//   init (or the nearest subreaper) and is never a child of the guard;
// - the application calls setsid(): it leads a session and process group of its own;
// - the application's standard streams are /dev/null, its working directory is "/", every
//   other descriptor of the guard is closed, signal mask and dispositions are the defaults;
// - its environment is the guard's own with the request's variables set over it;
// - argument 0 is the executable's path, made absolute against the guard's working directory.
// A failing exec comes back through a close-on-exec pipe as the error "<path>: <reason>";
// success carries the application's process id. The work runs on a thread of its own, so the
// completion arrives on that thread.
class DetachedLauncher final : public AppLauncher {
 public:
  void openApplication(AppLaunchRequest request,
                       std::function<void(AppLaunchOutcome)> completion) override;

  // The same, on the calling thread.
  static AppLaunchOutcome launch(const AppLaunchRequest& request);
};

}  // namespace halvane
