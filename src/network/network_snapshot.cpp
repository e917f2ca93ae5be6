#include "network/network_snapshot.h"

#include <string>

namespace halvane {

std::string SystemProxyEndpoint::urlString() const {
  // The URL goes to Claude's --proxy-server switch and its proxy variables: a bare IPv6
  // literal there would run its colons into the port's, so it gets its brackets.
  const bool bareIPv6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return scheme + "://" + (bareIPv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

namespace {

std::string hostPort(const SystemProxyEndpoint& proxy) {
  return proxy.host + ":" + std::to_string(proxy.port);
}

}  // namespace

PolicyVerdict NetworkSnapshot::isLocalPolicySatisfied(PolicyMode mode) const {
  const bool tunnelActive = isPrimaryTunnel && isPrimaryInterfaceUp;
  const bool proxyReady = systemProxy.has_value() && isSystemProxyReachable;
  // The user reads these: a missing interface is "无" when something is wrong, and the
  // generic "utun" when a tunnel is in charge anyway.
  const std::string ifaceOnFailure = primaryInterface.value_or("无");
  const std::string ifaceOnSuccess = primaryInterface.value_or("utun");

  switch (mode) {
    case PolicyMode::tunRequired:
      if (tunnelActive) {
        return {true, std::string(isFakeIPTunnel ? "Fake-IP TUN" : "TUN") + " 接管默认路由 (" +
                          ifaceOnSuccess + ")"};
      }
      return {false, "未检测到 TUN 默认路由 (当前主网卡: " + ifaceOnFailure + ")"};

    case PolicyMode::tunAndProxy:
      if (!tunnelActive) {
        if (proxyReady) return {false, "TUN 默认路由未激活 (当前主网卡: " + ifaceOnFailure + ")"};
        return {false, "TUN 与系统代理均未就绪 (主网卡: " + ifaceOnFailure + ")"};
      }
      if (proxyReady) {
        return {true, "TUN (" + ifaceOnSuccess + ") + 代理 " + hostPort(*systemProxy) + " 均正常"};
      }
      if (!systemProxy) return {false, "系统 HTTPS/SOCKS 代理未启用"};
      return {false, "系统代理端口不可达 (" + hostPort(*systemProxy) + ")"};

    case PolicyMode::tunOrProxy:
      if (tunnelActive) return {true, "TUN 接管默认路由 (" + ifaceOnSuccess + ")"};
      if (proxyReady) return {true, "系统代理正常 (" + systemProxy->urlString() + ")"};
      if (!systemProxy) {
        return {false, "未检测到 TUN 或系统代理 (当前主网卡: " + ifaceOnFailure + ")"};
      }
      return {false, "无 TUN 且系统代理端口不可达 (" + hostPort(*systemProxy) + ")"};
  }
  return {false, "未检测到 TUN 默认路由 (当前主网卡: " + ifaceOnFailure + ")"};
}

}  // namespace halvane
