// The network store on Linux: the routing table through rtnetlink for the global IPv4
// entry, the desktop's proxy settings for the global proxy entry.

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
