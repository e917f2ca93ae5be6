#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/policy_mode.h"

namespace halvane {

// The system proxy in force: "http" for an HTTPS proxy, "socks5" for a SOCKS proxy.
struct SystemProxyEndpoint {
  std::string scheme;
  std::string host;
  std::int64_t port = 0;

  // scheme + "://" + host + ":" + port, e.g. socks5://127.0.0.1:1080; an IPv6 literal host
  // is written in brackets (socks5://[::1]:1080).
  std::string urlString() const;
  bool operator==(const SystemProxyEndpoint&) const = default;
};

// The verdict of a policy check: whether it holds, and the reason the user is shown.
struct PolicyVerdict {
  bool ok = false;
  std::string reason;
};

// One observation of the machine's routing and proxy state.
struct NetworkSnapshot {
  std::optional<std::string> primaryInterface;
  std::optional<std::string> primaryRouter;
  std::optional<std::string> primaryIPv4;
  bool isPrimaryInterfaceUp = false;
  bool isPrimaryTunnel = false;
  bool isFakeIPTunnel = false;
  std::optional<SystemProxyEndpoint> systemProxy;
  bool isSystemProxyReachable = false;

  bool operator==(const NetworkSnapshot&) const = default;

  // Judges this snapshot against `mode`; no side effects.
  PolicyVerdict isLocalPolicySatisfied(PolicyMode mode) const;
};

}  // namespace halvane
