#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace halvane {

// Whether something accepts TCP connections at host:port. No protocol is spoken.
class ReachabilityProbe {
 public:
  virtual ~ReachabilityProbe() = default;

  // Resolves `host` and the decimal `port` for stream sockets with no preferred family,
  // then tries each resolved address in order with a non-blocking connect: an immediate
  // success or a completion within `perAddress` with no pending socket error is
  // reachable; a refusal moves on at once, anything else after at most `perAddress`.
  // A resolution failure, or no address connecting, is unreachable. Blocks the caller
  // (name resolution itself is not bounded).
  virtual bool canConnect(const std::string& host, std::int64_t port,
                          std::chrono::milliseconds perAddress) = 0;
};

// The real probe (getaddrinfo, socket, connect, poll).
std::shared_ptr<ReachabilityProbe> systemReachabilityProbe();

}  // namespace halvane
