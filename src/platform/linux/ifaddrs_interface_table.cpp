// The interface table on Linux: getifaddrs for flags and addresses, rtnetlink for the
// kernel's device type.

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include "platform/interface_table.h"
#include "platform/linux/rtnetlink.h"

namespace halvane {

namespace {

class LinuxInterfaceTable final : public InterfaceTable {
 public:
  std::optional<std::vector<InterfaceAddress>> addresses() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> entries;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      InterfaceAddress address;
      address.name = entry->ifa_name ? entry->ifa_name : "";
      address.flags = entry->ifa_flags;
      if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
        address.isIPv4 = true;
        char host[1025];
        if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                        NI_NUMERICHOST) == 0) {
          address.ipv4Text = host;
        }
      }
      entries.push_back(std::move(address));
    }
    freeifaddrs(list);
    return entries;
  }

  bool isKernelTunnel(const std::string& name) override {
    // A fresh socket each time, like getifaddrs: both then see the calling thread's
    // network namespace.
    auto socket = rtnl::Socket::open();
    if (!socket) return false;
    auto link = rtnl::linkByName(*socket, name);
    return link && rtnl::isTunnelLink(*link);
  }
};

}  // namespace

std::shared_ptr<InterfaceTable> systemInterfaceTable() {
  return std::make_shared<LinuxInterfaceTable>();
}

}  // namespace halvane
