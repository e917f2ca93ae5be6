#include "platform/linux/detached_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/linux/info_plist.h"

extern char** environ;

namespace halvane {

namespace {

// What travels up the status pipe: first the application's id from the intermediate child,
// then, only if exec fails, the error number from the application's side.
struct Report {
  enum Kind : std::int32_t { started = 1, execFailed = 2, forkFailed = 3 };
  std::int32_t kind = 0;
  std::int32_t value = 0;
};

constexpr unsigned kCloseRangeCloexec = 4;  // CLOSE_RANGE_CLOEXEC

// Moves a descriptor above the standard streams, which the application's side rewires.
int aboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

void writeReport(int fd, Report report) {
  // A pipe write of this size is atomic; nothing useful can be done if it fails.
  ssize_t ignored = ::write(fd, &report, sizeof report);
  (void)ignored;
}

// Only async-signal-safe calls from here on: the guard has other threads.
[[noreturn]] void runApplication(int statusFd, const char* file, char* const* argv,
                                 char* const* envp) {
  // A session (and process group) of the application's own, led by it: no terminal, no
  // signal meant for the guard's group reaches it.
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    ::signal(s, SIG_DFL);
  }
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }
  // Every other descriptor of the guard (sockets, the log, signalfds) stays behind at exec,
  // the status pipe included: it must stay open until exec and close with it.
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (::chdir("/") != 0) {
    // Not fatal: the application starts where the guard was.
  }
  ::execve(file, argv, envp);
  writeReport(statusFd, {Report::execFailed, errno});
  ::_exit(127);
}

}  // namespace

AppLaunchOutcome DetachedLauncher::launch(const AppLaunchRequest& request) {
  // A relative bundle names a folder below our working directory, not below the "/" the
  // application starts in.
  std::error_code ec;
  std::filesystem::path bundle = std::filesystem::absolute(request.bundle, ec);
  if (ec) bundle = request.bundle;
  const std::string file = bundleExecutable(bundle).string();

  // Everything the children need is built before forking.
  std::vector<std::string> args{file};
  args.insert(args.end(), request.arguments.begin(), request.arguments.end());
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string key(entry.substr(0, eq));
    if (vars.emplace(key, std::string(entry.substr(eq + 1))).second) order.push_back(key);
  }
  for (const auto& [key, value] : request.environment) {
    if (key.empty() || key.find('=') != std::string::npos) continue;
    if (vars.find(key) == vars.end()) order.push_back(key);
    vars[key] = value;
  }
  std::vector<std::string> envStrings;
  envStrings.reserve(order.size());
  for (const std::string& key : order) envStrings.push_back(key + "=" + vars[key]);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return {0, "cannot create a pipe: " + std::string(std::strerror(errno))};
  }
  pipeFds[0] = aboveStandardStreams(pipeFds[0]);
  pipeFds[1] = aboveStandardStreams(pipeFds[1]);
  if (pipeFds[0] < 0 || pipeFds[1] < 0) {
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    return {0, "cannot create a pipe: " + std::string(std::strerror(errno))};
  }
  pid_t middle = ::fork();
  if (middle < 0) {
    int error = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return {0, file + ": " + std::strerror(error)};
  }
  if (middle == 0) {
    ::close(pipeFds[0]);
    pid_t app = ::fork();
    if (app < 0) {
      writeReport(pipeFds[1], {Report::forkFailed, errno});
      ::_exit(1);
    }
    if (app == 0) runApplication(pipeFds[1], file.c_str(), argv.data(), envp.data());
    writeReport(pipeFds[1], {Report::started, app});
    ::_exit(0);
  }

  ::close(pipeFds[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe reaches end of file once the intermediate child has exited and the application
  // has either exec'd (close-on-exec) or died.
  AppLaunchOutcome outcome;
  bool started = false;
  std::optional<int> failure;
  Report report;
  for (;;) {
    ssize_t n = ::read(pipeFds[0], &report, sizeof report);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof report)) break;
    if (report.kind == Report::started) {
      started = true;
      outcome.pid = report.value;
    } else {
      failure = report.value;
    }
  }
  ::close(pipeFds[0]);
  if (failure) {
    outcome.pid = 0;
    outcome.error = file + ": " + std::strerror(*failure);
  } else if (!started) {
    outcome.error = file + ": the launching process ended before starting it";
  }
  return outcome;
}

void DetachedLauncher::openApplication(AppLaunchRequest request,
                                       std::function<void(AppLaunchOutcome)> completion) {
  struct Work {
    AppLaunchRequest request;
    std::function<void(AppLaunchOutcome)> completion;
  };
  auto work = std::make_shared<Work>(Work{std::move(request), std::move(completion)});
  try {
    std::thread([work] { work->completion(launch(work->request)); }).detach();
  } catch (const std::system_error& e) {
    // Out of threads: the caller hears of it as a failed launch rather than an exception.
    work->completion({0, std::string("cannot start the launch: ") + e.what()});
  }
}

std::filesystem::path bundleExecutable(const std::filesystem::path& bundle) {
  std::string name = "Claude";
  if (std::optional<std::string> named = bundleInfoString(bundle, "CFBundleExecutable")) {
    if (!named->empty() && *named != "." && *named != ".." &&
        named->find('/') == std::string::npos && named->find('\0') == std::string::npos) {
      name = *named;
    }
  }
  return bundle / "Contents" / "MacOS" / name;
}

std::shared_ptr<AppLauncher> systemAppLauncher() {
  static const auto launcher = std::make_shared<DetachedLauncher>();
  return launcher;
}

}  // namespace halvane
