#pragma once

// Real-system fixtures for the network tests: a network namespace of our own, programs
// started inside it, and long-running helpers we talk to line by line.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace halvane::testing {

using Env = std::map<std::string, std::optional<std::string>>;

// A named network namespace ("halvane-" + random), deleted with the object, with its
// loopback up. Files placed in etcDir() replace their /etc counterparts for programs
// started through exec() or spawn() (ip netns exec bind-mounts them).
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }

  // `ip -n <ns> <args>`; the result for the test to check.
  RunResult ip(const std::vector<std::string>& args) const;
  // Runs `program` inside the namespace to completion.
  RunResult exec(const std::string& program, const std::vector<std::string>& args,
                 const Env& env = {}) const;
  // The arguments that start `program` inside the namespace (for ChildProcess).
  std::vector<std::string> wrap(const std::string& program,
                                const std::vector<std::string>& args) const;
  std::string etcDir();

 private:
  std::string name_;
  bool ok_ = false;
  bool etcMade_ = false;
};

// A child with a pipe to its standard input and one from its standard output; standard
// error goes to ours. Killed and reaped with the object.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const Env& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line of output, waiting at most `timeout`; absent on time-out or end.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  void writeLine(const std::string& line);
  void closeInput();
  // Waits for the child to end (after closeInput(), say); its exit status.
  int wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A TCP socket on 127.0.0.1 at a port the kernel chose, closed with the object. Bound but
// not listening, it is a port that refuses and that nobody else takes meanwhile.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening = true);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  int port() const { return port_; }
  // Accepts and closes the connections waiting, so that they do not pile up.
  void drain();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The path of a tool in /usr/sbin, /sbin, /usr/bin or /bin.
std::string toolPath(const std::string& name);

// Polls `attempt` until it returns true or `deadline` passes; true when it did.
template <typename F>
bool eventually(F attempt, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (attempt()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec pause {
      0, 20'000'000
    };
    nanosleep(&pause, nullptr);
  }
}

// The environment that gives a helper GSettings' keyfile backend in `configHome` and
// none of the proxy variables of the caller.
Env isolatedProxyEnv(const std::string& configHome);

}  // namespace halvane::testing
