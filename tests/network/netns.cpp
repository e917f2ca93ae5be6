#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace halvane::testing {

namespace {

// A helper that died must fail its test, not kill the test program when we write to it.
const bool ignoringSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::string randomSuffix() {
  std::random_device device;
  std::mt19937_64 generator(device() ^ static_cast<std::uint64_t>(getpid()));
  const char* digits = "0123456789abcdef";
  std::string suffix;
  for (int i = 0; i < 10; ++i) suffix += digits[generator() % 16];
  return suffix;
}

}  // namespace

LoopbackPort::LoopbackPort(bool listening) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (listening && listen(fd_, 1024) != 0) ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;  // port() stays 0, which no probe reaches
  }
  port_ = ntohs(address.sin_port);
}

LoopbackPort::~LoopbackPort() {
  if (fd_ >= 0) close(fd_);
}

void LoopbackPort::drain() {
  int flags = fcntl(fd_, F_GETFL);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) close(c);
}

std::string toolPath(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string candidate = std::string(dir) + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

NetNamespace::NetNamespace() : name_("halvane-" + randomSuffix()) {
  ok_ = run(toolPath("ip"), {"netns", "add", name_}).exitCode == 0 &&
        ip({"link", "set", "lo", "up"}).exitCode == 0;
}

NetNamespace::~NetNamespace() {
  run(toolPath("ip"), {"netns", "del", name_});
  if (etcMade_) {
    std::error_code error;
    std::filesystem::remove_all("/etc/netns/" + name_, error);
  }
}

RunResult NetNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> full{"-n", name_};
  full.insert(full.end(), args.begin(), args.end());
  return run(toolPath("ip"), full);
}

std::vector<std::string> NetNamespace::wrap(const std::string& program,
                                            const std::vector<std::string>& args) const {
  std::vector<std::string> full{"netns", "exec", name_, program};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

RunResult NetNamespace::exec(const std::string& program, const std::vector<std::string>& args,
                             const Env& env) const {
  return run(toolPath("ip"), wrap(program, args), env);
}

std::string NetNamespace::etcDir() {
  std::string dir = "/etc/netns/" + name_;
  std::filesystem::create_directories(dir);
  etcMade_ = true;
  return dir;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const Env& env) {
  SpawnArguments spawnArgs(program, args, env);
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  pid_t pid = -1;
  int rc =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, spawnArgs.argv(), spawnArgs.envp());
  posix_spawn_file_actions_destroy(&actions);
  close(inPipe[0]);
  close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (rc == 0) pid_ = pid;
}

ChildProcess::~ChildProcess() {
  closeInput();
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    wait();
  }
  if (out_ >= 0) close(out_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{out_, POLLIN, 0};
    int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void ChildProcess::writeLine(const std::string& line) {
  if (in_ < 0) return;
  std::string data = line + "\n";
  [[maybe_unused]] auto written = write(in_, data.data(), data.size());
}

void ChildProcess::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Env isolatedProxyEnv(const std::string& configHome) {
  return {{"XDG_CONFIG_HOME", configHome}, {"GSETTINGS_BACKEND", "keyfile"},
          {"https_proxy", std::nullopt},   {"HTTPS_PROXY", std::nullopt},
          {"http_proxy", std::nullopt},    {"HTTP_PROXY", std::nullopt},
          {"all_proxy", std::nullopt},     {"ALL_PROXY", std::nullopt}};
}

}  // namespace halvane::testing
