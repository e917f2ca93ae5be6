// One egress check whose name lookup never gets an answer, in a network and mount namespace
// of its own: only loopback exists, /etc/resolv.conf names a server on 127.0.0.1 that reads
// nothing, and the resolver is told to wait far longer than the check may take.
//
// Usage: halvane_egress_stalled_lookup <scratch dir> <seconds to wait for the result>
// Prints the status the completion received, or "no result", and exits 0 once it has run.
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "egress/egress_checker.h"

namespace {

int fail(const char* step) {
  std::cerr << step << ": " << std::strerror(errno) << "\n";
  return 3;
}

bool bringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <scratch dir> <seconds>\n";
    return 2;
  }
  const std::string dir = argv[1];
  const int seconds = std::atoi(argv[2]);

  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fail("unshare");
  // Nothing mounted here may reach the parent's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("mount private");
  if (!bringLoopbackUp()) return fail("loopback up");

  const std::string resolvConf = dir + "/resolv.conf";
  std::ofstream(resolvConf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  if (mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return fail("mount resolv.conf");
  }

  // Queries arrive and wait in this socket's buffer; no answer and no refusal goes back.
  int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (dns < 0 || bind(dns, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail("bind 127.0.0.1:53");
  }

  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY", halvane::kTraceCAFileVariable}) {
    unsetenv(name);
  }
  setenv(halvane::kTraceURLVariable, "https://egress-trace.test/cdn-cgi/trace", 1);

  std::mutex mutex;
  std::condition_variable arrived;
  bool done = false;
  halvane::EgressStatus result;
  {
    halvane::EgressChecker checker;
    checker.checkClaudeEgress(std::nullopt, {}, [&](halvane::EgressStatus status) {
      std::lock_guard lock(mutex);
      result = std::move(status);
      done = true;
      arrived.notify_all();
    });
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; });
    if (!done) {
      std::cout << "no result" << std::endl;
      std::_Exit(0);  // the checker would wait for the lookup on its way out
    }
  }
  std::cout << result << std::endl;
  return 0;
}
