#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "network/network_snapshot.h"
#include "platform/interface_table.h"
#include "platform/network_store.h"
#include "platform/reachability.h"

namespace halvane {

// Turns the system's current network configuration into a NetworkSnapshot: the default
// route and system proxy from the network store, the primary interface's flags and
// address from the interface table, and whether the proxy accepts TCP connections.
class ProxyInspector {
 public:
  // Each connection attempt of the reachability test is bounded by this.
  static constexpr std::chrono::milliseconds kConnectTimeout{250};

  // Opens the system's store under the client name "Halvane.Inspector" and uses the
  // system's interface table and reachability probe.
  ProxyInspector();
  // For tests and other platforms. A null store means the system refused to open one.
  ProxyInspector(std::unique_ptr<NetworkStore> store, std::shared_ptr<InterfaceTable> interfaces,
                 std::shared_ptr<ReachabilityProbe> probe);

  // A complete snapshot; never fails. Blocks while the proxy is resolved and probed.
  // Calls keep nothing between them and may come from any thread.
  NetworkSnapshot inspect();

  bool hasStore() const { return store_ != nullptr; }

 private:
  std::optional<SystemProxyEndpoint> readSystemProxy();

  std::unique_ptr<NetworkStore> store_;
  std::shared_ptr<InterfaceTable> interfaces_;
  std::shared_ptr<ReachabilityProbe> probe_;
};

// The fake-IP range 198.18.0.0/15 as the inspector tests it: text beginning "198.18." or
// "198.19.".
bool isFakeIPText(const std::optional<std::string>& address);
// The interface names that mark a tunnel on every system: "utun", "ppp", "ipsec" prefixes.
bool hasTunnelNamePrefix(const std::string& name);

}  // namespace halvane
