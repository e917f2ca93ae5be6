#include "platform/linux/rtnetlink.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvane::rtnl {

namespace {

constexpr std::size_t kReceiveBuffer = 64 * 1024;

std::optional<std::string> addressText(int family, const void* data, std::size_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET && length >= 4) {
    if (inet_ntop(AF_INET, data, text, sizeof text)) return std::string(text);
  } else if (family == AF_INET6 && length >= 16) {
    if (inet_ntop(AF_INET6, data, text, sizeof text)) return std::string(text);
  }
  return std::nullopt;
}

template <typename Fn>
void forEachAttribute(const rtattr* first, int length, Fn fn) {
  for (const rtattr* attr = first; RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
    fn(*attr);
  }
}

std::string attributeString(const rtattr& attr) {
  const char* data = static_cast<const char*>(RTA_DATA(&attr));
  std::size_t length = RTA_PAYLOAD(&attr);
  return std::string(data, strnlen(data, length));
}

std::uint32_t attributeU32(const rtattr& attr) {
  std::uint32_t value = 0;
  if (RTA_PAYLOAD(&attr) >= sizeof value) std::memcpy(&value, RTA_DATA(&attr), sizeof value);
  return value;
}

}  // namespace

std::optional<Socket> Socket::open(std::uint32_t groups) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // A request must never hang its caller: the kernel answers at once or not at all.
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return Socket(fd);
}

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_), nextSeq_(other.nextSeq_) {
  other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    nextSeq_ = other.nextSeq_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

bool Socket::request(const nlmsghdr& message,
                     const std::function<void(const nlmsghdr&)>& onMessage) {
  std::vector<char> out(reinterpret_cast<const char*>(&message),
                        reinterpret_cast<const char*>(&message) + message.nlmsg_len);
  auto* header = reinterpret_cast<nlmsghdr*>(out.data());
  const std::uint32_t seq = nextSeq_++;
  header->nlmsg_seq = seq;
  header->nlmsg_pid = 0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return false;
  }
  const bool isDump = (message.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  std::vector<char> buffer(kReceiveBuffer);
  for (;;) {
    ssize_t received = recv(fd_, buffer.data(), buffer.size(), 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    int length = static_cast<int>(received);
    for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(reply, length);
         reply = NLMSG_NEXT(reply, length)) {
      if (reply->nlmsg_seq != seq) continue;  // a late answer to an earlier request
      if (reply->nlmsg_type == NLMSG_DONE) return true;
      if (reply->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
        return error->error == 0;
      }
      onMessage(*reply);
      if (!isDump) return true;
    }
  }
}

bool isTunnelLink(const Link& link) {
  if (link.kind == "wireguard" || link.kind == "ppp") return true;
  if (link.hardware == ARPHRD_PPP) return true;
  // A TUN device in TUN mode carries bare IP packets (ARPHRD_NONE); in TAP mode it is an
  // Ethernet device, which is a virtual machine's cable rather than a tunnel.
  if (link.hardware == ARPHRD_NONE) return true;
  return false;
}

std::optional<Link> parseLink(const nlmsghdr& message) {
  if (message.nlmsg_type != RTM_NEWLINK && message.nlmsg_type != RTM_DELLINK) return std::nullopt;
  if (message.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return std::nullopt;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&message));
  Link link;
  link.index = info->ifi_index;
  link.flags = info->ifi_flags;
  link.hardware = info->ifi_type;
  forEachAttribute(
      IFLA_RTA(info), static_cast<int>(IFLA_PAYLOAD(&message)), [&](const rtattr& attr) {
        if (attr.rta_type == IFLA_IFNAME) {
          link.name = attributeString(attr);
        } else if (attr.rta_type == IFLA_LINKINFO) {
          forEachAttribute(static_cast<const rtattr*>(RTA_DATA(&attr)),
                           static_cast<int>(RTA_PAYLOAD(&attr)), [&](const rtattr& inner) {
                             if (inner.rta_type == IFLA_INFO_KIND) {
                               link.kind = attributeString(inner);
                             }
                           });
        }
      });
  return link;
}

std::optional<Route> parseRoute(const nlmsghdr& message) {
  if (message.nlmsg_type != RTM_NEWROUTE && message.nlmsg_type != RTM_DELROUTE) {
    return std::nullopt;
  }
  if (message.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
  const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(&message));
  Route route;
  route.family = info->rtm_family;
  route.table = info->rtm_table;
  route.type = info->rtm_type;
  forEachAttribute(RTM_RTA(info), static_cast<int>(RTM_PAYLOAD(&message)), [&](const rtattr& attr) {
    switch (attr.rta_type) {
      case RTA_TABLE:
        route.table = attributeU32(attr);
        break;
      case RTA_PREFSRC:
        if (route.family == AF_INET && RTA_PAYLOAD(&attr) >= 4) {
          std::uint32_t source = 0;
          std::memcpy(&source, RTA_DATA(&attr), sizeof source);
          route.preferredSource = source;
        }
        break;
      case RTA_OIF:
        route.outputIndex = static_cast<int>(attributeU32(attr));
        break;
      case RTA_GATEWAY:
        route.gateway = addressText(route.family, RTA_DATA(&attr), RTA_PAYLOAD(&attr));
        break;
      case RTA_VIA: {
        // An IPv4 route through an IPv6 next hop.
        if (RTA_PAYLOAD(&attr) < sizeof(rtvia)) break;
        const auto* via = static_cast<const rtvia*>(RTA_DATA(&attr));
        route.gateway =
            addressText(via->rtvia_family, via->rtvia_addr, RTA_PAYLOAD(&attr) - sizeof(rtvia));
        break;
      }
      case RTA_MULTIPATH: {
        // Several next hops: the first one stands for the route.
        if (route.outputIndex != 0 || RTA_PAYLOAD(&attr) < sizeof(rtnexthop)) break;
        const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(&attr));
        if (hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > RTA_PAYLOAD(&attr)) break;
        route.outputIndex = hop->rtnh_ifindex;
        forEachAttribute(RTNH_DATA(hop), static_cast<int>(hop->rtnh_len - sizeof(rtnexthop)),
                         [&](const rtattr& inner) {
                           if (inner.rta_type == RTA_GATEWAY && !route.gateway) {
                             route.gateway =
                                 addressText(route.family, RTA_DATA(&inner), RTA_PAYLOAD(&inner));
                           }
                         });
        break;
      }
      default:
        break;
    }
  });
  return route;
}

std::optional<AddressEvent> parseIPv4Address(const nlmsghdr& message) {
  if (message.nlmsg_type != RTM_NEWADDR && message.nlmsg_type != RTM_DELADDR) return std::nullopt;
  if (message.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return std::nullopt;
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&message));
  if (info->ifa_family != AF_INET) return std::nullopt;
  AddressEvent event;
  event.index = static_cast<int>(info->ifa_index);
  forEachAttribute(IFA_RTA(info), static_cast<int>(IFA_PAYLOAD(&message)), [&](const rtattr& attr) {
    if (attr.rta_type == IFA_LABEL) event.label = attributeString(attr);
  });
  return event;
}

namespace {

struct LinkRequest {
  nlmsghdr header;
  ifinfomsg info;
  char attributes[RTA_SPACE(IFNAMSIZ)];
};

std::optional<Link> linkRequest(Socket& socket, int index, const std::string* name) {
  LinkRequest request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.info.ifi_family = AF_UNSPEC;
  request.info.ifi_index = index;
  if (name) {
    if (name->empty() || name->size() >= IFNAMSIZ) return std::nullopt;
    auto* attr = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                           NLMSG_ALIGN(request.header.nlmsg_len));
    attr->rta_type = IFLA_IFNAME;
    attr->rta_len = RTA_LENGTH(name->size() + 1);
    std::memcpy(RTA_DATA(attr), name->c_str(), name->size() + 1);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attr->rta_len);
  }
  std::optional<Link> found;
  bool ok = socket.request(request.header, [&](const nlmsghdr& message) {
    if (!found) found = parseLink(message);
  });
  if (!ok) return std::nullopt;
  return found;
}

}  // namespace

std::optional<std::vector<Link>> dumpLinks(Socket& socket) {
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.info.ifi_family = AF_UNSPEC;
  std::vector<Link> links;
  bool ok = socket.request(request.header, [&](const nlmsghdr& message) {
    if (auto link = parseLink(message)) links.push_back(std::move(*link));
  });
  if (!ok) return std::nullopt;
  return links;
}

std::optional<Link> linkByName(Socket& socket, const std::string& name) {
  return linkRequest(socket, 0, &name);
}

std::optional<Link> linkByIndex(Socket& socket, int index) {
  if (index <= 0) return std::nullopt;
  return linkRequest(socket, index, nullptr);
}

namespace {

// Where Claude's traffic goes: the published inbound address of Anthropic's service. Any
// public address would do for a plain default route; this one also gets the answer right
// when routes or rules single out some destinations (a split tunnel, an excluded DNS
// server) from the rest.
constexpr std::uint8_t kOutsideAddress[4] = {160, 79, 104, 10};
constexpr std::uint16_t kOutsidePort = 443;

// A request of one fixed header and a few attributes, built in place.
class RouteRequest {
 public:
  RouteRequest() {
    header()->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    header()->nlmsg_type = RTM_GETROUTE;
    header()->nlmsg_flags = NLM_F_REQUEST;
  }

  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer_); }
  rtmsg* info() { return static_cast<rtmsg*>(NLMSG_DATA(header())); }

  void add(std::uint16_t type, const void* data, std::size_t length) {
    const std::size_t at = NLMSG_ALIGN(header()->nlmsg_len);
    if (at + RTA_SPACE(length) > sizeof buffer_) return;  // sized for what the callers add
    auto* attr = reinterpret_cast<rtattr*>(buffer_ + at);
    attr->rta_type = type;
    attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(attr), data, length);
    header()->nlmsg_len = static_cast<std::uint32_t>(at + RTA_ALIGN(attr->rta_len));
  }

 private:
  alignas(nlmsghdr) char buffer_[NLMSG_SPACE(sizeof(rtmsg)) + 8 * RTA_SPACE(8)] = {};
};

// One RTM_GETROUTE without NLM_F_DUMP: the kernel answers with the route an outgoing
// packet of this shape would take, or with an error when it would not go anywhere.
std::optional<Route> lookupOutsideRoute(Socket& socket, std::optional<std::uint32_t> source) {
  RouteRequest request;
  request.info()->rtm_family = AF_INET;
  request.info()->rtm_dst_len = 32;
  // Name the table that answered, as `ip route get` does; it is what one wants to see when
  // the answer surprises.
  request.info()->rtm_flags = RTM_F_LOOKUP_TABLE;
  request.add(RTA_DST, kOutsideAddress, sizeof kOutsideAddress);
  if (source) {
    request.info()->rtm_src_len = 32;
    request.add(RTA_SRC, &*source, sizeof *source);
  }
  // Claude runs as our user, and rules may select by user (a per-user tunnel), by
  // protocol or by port (HTTPS through the tunnel, the rest direct): ask as its sockets
  // would. Left out, the user would be our real one; a socket carries the effective one.
  const std::uint32_t uid = geteuid();
  request.add(RTA_UID, &uid, sizeof uid);
  const std::uint8_t protocol = IPPROTO_TCP;
  request.add(RTA_IP_PROTO, &protocol, sizeof protocol);
  const std::uint16_t port = htons(kOutsidePort);
  request.add(RTA_DPORT, &port, sizeof port);

  std::optional<Route> found;
  bool ok = socket.request(*request.header(), [&](const nlmsghdr& message) {
    if (!found) found = parseRoute(message);
  });
  if (!ok) return std::nullopt;
  return found;
}

}  // namespace

std::optional<PrimaryRoute> primaryIPv4Route(Socket& socket) {
  auto route = lookupOutsideRoute(socket, std::nullopt);
  // connect() picks the source address from a first lookup and then routes again from
  // that address, so rules that select by source decide on the second answer.
  if (route && route->preferredSource) route = lookupOutsideRoute(socket, route->preferredSource);
  // Only a unicast answer carries traffic away: a local route (a catch-all "local" route
  // in a rule-selected table) keeps it on this machine. Refusing routes and rules
  // (unreachable, blackhole, prohibit: the usual kill switches) make the lookup fail, but
  // their type is checked here too.
  if (!route || route->family != AF_INET || route->type != RTN_UNICAST) return std::nullopt;
  PrimaryRoute primary;
  primary.router = route->gateway;
  if (auto link = linkByIndex(socket, route->outputIndex)) {
    // A unicast route into the loopback device goes nowhere either.
    if (link->flags & IFF_LOOPBACK) return std::nullopt;
    primary.interfaceName = link->name;
  }
  return primary;
}

}  // namespace halvane::rtnl
