// The reachability probe: a plain non-blocking TCP connect to each resolved address.

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/reachability.h"

namespace halvane {

namespace {

// Waits for `fd` to become writable, at most `budget` in total across interruptions.
bool waitWritable(int fd, std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd entry{fd, POLLOUT, 0};
    int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool connectOne(const addrinfo& address, std::chrono::milliseconds perAddress) {
  int fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return false;
  bool connected = false;
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
    if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      if (waitWritable(fd, perAddress)) {
        int error = 0;
        socklen_t length = sizeof error;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
    }
  }
  close(fd);
  return connected;
}

class TcpReachabilityProbe final : public ReachabilityProbe {
 public:
  bool canConnect(const std::string& host, std::int64_t port,
                  std::chrono::milliseconds perAddress) override {
    // The resolver would wrap a port beyond 16 bits onto some other port.
    if (port < 1 || port > 65535) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &results) != 0) return false;
    bool reachable = false;
    for (addrinfo* address = results; address != nullptr && !reachable;
         address = address->ai_next) {
      reachable = connectOne(*address, perAddress);
    }
    freeaddrinfo(results);
    return reachable;
  }
};

}  // namespace

std::shared_ptr<ReachabilityProbe> systemReachabilityProbe() {
  return std::make_shared<TcpReachabilityProbe>();
}

}  // namespace halvane
