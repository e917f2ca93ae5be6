#pragma once

// A small rtnetlink client: the requests and parsers the network store, the interface
// table and the change source share. Everything works on the network namespace the socket
// was opened in, which is that of the opening thread.

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvane::rtnl {

// A NETLINK_ROUTE socket. Closed with the object.
class Socket {
 public:
  // `groups` is the RTMGRP_* multicast mask to join (0 for a plain request socket).
  static std::optional<Socket> open(std::uint32_t groups = 0);
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }

  // Sends one request and hands every reply message to `onMessage` until the kernel says
  // it is done. False on any failure, including an error reply.
  bool request(const nlmsghdr& message, const std::function<void(const nlmsghdr&)>& onMessage);

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint32_t nextSeq_ = 1;
};

struct Link {
  int index = 0;
  std::string name;
  std::uint32_t flags = 0;     // IFF_*
  std::uint16_t hardware = 0;  // ARPHRD_*
  std::string kind;            // IFLA_INFO_KIND: "tun", "wireguard", "veth", ...
};

// A TUN device (not TAP), WireGuard or PPP.
bool isTunnelLink(const Link& link);

struct Route {
  std::uint8_t family = 0;
  std::uint32_t table = 0;
  std::uint8_t type = 0;  // RTN_*
  int outputIndex = 0;    // 0 when the route names no device
  std::optional<std::string> gateway;
  // RTA_PREFSRC of an IPv4 route, in network byte order.
  std::optional<std::uint32_t> preferredSource;
};

// Parsers of one message; absent when it is not of the expected kind.
std::optional<Link> parseLink(const nlmsghdr& message);
std::optional<Route> parseRoute(const nlmsghdr& message);
// For RTM_NEWADDR / RTM_DELADDR of IPv4: the interface index (and the label when given).
struct AddressEvent {
  int index = 0;
  std::string label;
};
std::optional<AddressEvent> parseIPv4Address(const nlmsghdr& message);

// Whole-table reads.
std::optional<std::vector<Link>> dumpLinks(Socket& socket);
std::optional<Link> linkByName(Socket& socket, const std::string& name);
std::optional<Link> linkByIndex(Socket& socket, int index);

// The route the kernel picks for this process's traffic to the outside world: a route
// lookup (nothing is sent) for a TCP connection to a public address on port 443, with the
// policy rules applied as they are to our user's sockets, and done again from the source
// address the first answer offers, as connect() does. Whichever table answers, and whatever
// the prefix (a default route, two /1 halves, a rule-selected table), its device and
// gateway are the primary route. Absent when the kernel would not route the traffic
// (no route, or a rule or route that refuses, drops or keeps it local) or the request
// failed.
struct PrimaryRoute {
  std::optional<std::string> interfaceName;
  std::optional<std::string> router;
  bool operator==(const PrimaryRoute&) const = default;
};
std::optional<PrimaryRoute> primaryIPv4Route(Socket& socket);

}  // namespace halvane::rtnl
