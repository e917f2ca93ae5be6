#include "network/proxy_inspector.h"

#include <string_view>
#include <utility>

namespace halvane {

bool isFakeIPText(const std::optional<std::string>& address) {
  if (!address) return false;
  std::string_view text(*address);
  return text.starts_with("198.18.") || text.starts_with("198.19.");
}

bool hasTunnelNamePrefix(const std::string& name) {
  std::string_view text(name);
  return text.starts_with("utun") || text.starts_with("ppp") || text.starts_with("ipsec");
}

ProxyInspector::ProxyInspector()
    : ProxyInspector(openNetworkStore("Halvane.Inspector"), systemInterfaceTable(),
                     systemReachabilityProbe()) {}

ProxyInspector::ProxyInspector(std::unique_ptr<NetworkStore> store,
                               std::shared_ptr<InterfaceTable> interfaces,
                               std::shared_ptr<ReachabilityProbe> probe)
    : store_(std::move(store)), interfaces_(std::move(interfaces)), probe_(std::move(probe)) {}

NetworkSnapshot ProxyInspector::inspect() {
  NetworkSnapshot snapshot;

  // Route.
  if (store_) {
    auto value = store_->copyValue(kStoreKeyGlobalIPv4);
    if (const StoreDictionary* ipv4 = storeDictionary(value)) {
      if (const std::string* name = storeString(*ipv4, "PrimaryInterface")) {
        snapshot.primaryInterface = *name;
      }
      if (const std::string* router = storeString(*ipv4, "Router")) {
        snapshot.primaryRouter = *router;
      }
    }
  }

  // Interface: one up-and-running entry suffices; the last IPv4 address wins.
  if (snapshot.primaryInterface) {
    const std::string& name = *snapshot.primaryInterface;
    if (interfaces_) {
      if (auto entries = interfaces_->addresses()) {
        for (const InterfaceAddress& entry : *entries) {
          if (entry.name != name) continue;
          if ((entry.flags & kInterfaceFlagUp) && (entry.flags & kInterfaceFlagRunning)) {
            snapshot.isPrimaryInterfaceUp = true;
          }
          if (entry.isIPv4 && entry.ipv4Text) snapshot.primaryIPv4 = entry.ipv4Text;
        }
      }
    }
    // Linux names its tunnels freely (tun0, wg0, a proxy client's own name), so the
    // kernel's idea of the device counts as well as the name.
    snapshot.isPrimaryTunnel =
        hasTunnelNamePrefix(name) || (interfaces_ && interfaces_->isKernelTunnel(name));
  }

  // Fake IP, whether or not the interface is a tunnel.
  snapshot.isFakeIPTunnel =
      isFakeIPText(snapshot.primaryRouter) || isFakeIPText(snapshot.primaryIPv4);

  // System proxy and whether it answers.
  snapshot.systemProxy = readSystemProxy();
  if (snapshot.systemProxy && probe_) {
    snapshot.isSystemProxyReachable =
        probe_->canConnect(snapshot.systemProxy->host, snapshot.systemProxy->port, kConnectTimeout);
  }
  return snapshot;
}

std::optional<SystemProxyEndpoint> ProxyInspector::readSystemProxy() {
  if (!store_) return std::nullopt;
  auto value = store_->copyValue(kStoreKeyGlobalProxies);
  const StoreDictionary* proxies = storeDictionary(value);
  if (!proxies) return std::nullopt;

  auto entry = [&](const char* enableKey, const char* hostKey, const char* portKey,
                   const char* scheme) -> std::optional<SystemProxyEndpoint> {
    if (storeInteger(*proxies, enableKey) != 1) return std::nullopt;
    const std::string* host = storeString(*proxies, hostKey);
    if (!host || host->empty()) return std::nullopt;
    auto port = storeInteger(*proxies, portKey);
    if (!port || *port <= 0) return std::nullopt;
    return SystemProxyEndpoint{scheme, *host, *port};
  };
  // An HTTPS entry that is switched on but incomplete falls through to SOCKS.
  if (auto https = entry("HTTPSEnable", "HTTPSProxy", "HTTPSPort", "http")) return https;
  return entry("SOCKSEnable", "SOCKSProxy", "SOCKSPort", "socks5");
}

}  // namespace halvane
