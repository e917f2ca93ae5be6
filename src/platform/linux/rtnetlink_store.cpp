// The network store on Linux: a kernel route lookup through rtnetlink for the global IPv4
// entry, the desktop's proxy settings for the global proxy entry.
//
// "State:/Network/Global/IPv4" is the route the kernel would give Claude's traffic to the
// outside world, policy rules included: TUN clients (sing-box or clash-meta with
// auto_route, wg-quick) put their default route in a table of their own selected by
// `ip rule`, and leave the main table's default on the physical interface, so the main
// table alone would name the wrong device. "PrimaryInterface" is that route's device,
// "Router" its gateway when it has one (none for a device route, as through a TUN). No
// value when the kernel would not send the traffic anywhere: no route, or a kill switch
// (a prohibit, blackhole or unreachable rule or route, a local catch-all).

#include <mutex>

#include "platform/linux/gsettings_proxy.h"
#include "platform/linux/rtnetlink.h"
#include "platform/network_store.h"

namespace halvane {

namespace {

class LinuxNetworkStore final : public NetworkStore {
 public:
  explicit LinuxNetworkStore(rtnl::Socket socket) : socket_(std::move(socket)) {}

  std::optional<StoreValue> copyValue(const std::string& key) override {
    if (key == kStoreKeyGlobalIPv4) {
      std::lock_guard lock(mutex_);
      auto primary = rtnl::primaryIPv4Route(socket_);
      if (!primary) return std::nullopt;
      StoreDictionary dict;
      if (primary->interfaceName) dict["PrimaryInterface"] = *primary->interfaceName;
      if (primary->router) dict["Router"] = *primary->router;
      return dict;
    }
    if (key == kStoreKeyGlobalProxies) return linux_proxy::readSystemProxies();
    return std::nullopt;
  }

 private:
  std::mutex mutex_;  // one request at a time on the socket
  rtnl::Socket socket_;
};

}  // namespace

std::unique_ptr<NetworkStore> openNetworkStore(const std::string& /*clientName*/) {
  // The socket belongs to the network namespace of the thread opening the store, so the
  // store keeps reading that namespace whichever thread asks later.
  auto socket = rtnl::Socket::open();
  if (!socket) return nullptr;
  return std::make_unique<LinuxNetworkStore>(std::move(*socket));
}

}  // namespace halvane
