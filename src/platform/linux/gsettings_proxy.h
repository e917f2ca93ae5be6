#pragma once

// The system proxy as the Linux desktop configures it: GNOME's org.gnome.system.proxy
// settings, or the process's proxy variables where that schema is not installed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/network_store.h"

namespace halvane::linux_proxy {

// The dictionary of "State:/Network/Global/Proxies": HTTPSEnable, HTTPSProxy, HTTPSPort,
// SOCKSEnable, SOCKSProxy, SOCKSPort.
StoreDictionary readSystemProxies();

// Whether GNOME's proxy schema is installed (and so GSettings is the source).
bool gnomeProxySchemaInstalled();

// Calls `listener` on the settings thread whenever GNOME's proxy settings change. Returns
// a registration id, or 0 when there is nothing to watch (no schema). After
// removeChangeListener() returns, the listener is not running and never runs again.
std::uint64_t addChangeListener(std::function<void()> listener);
void removeChangeListener(std::uint64_t id);

// GNOME's settings, as read.
struct GnomeProxySettings {
  std::string mode;  // "none", "manual", "auto"
  std::string httpsHost;
  std::int64_t httpsPort = 0;
  std::string socksHost;
  std::int64_t socksPort = 0;
};
StoreDictionary proxiesFromGnome(const GnomeProxySettings& settings);

// A proxy variable's value: [scheme "://"] [user [":" password] "@"] host [":" port] [path].
// An IPv6 host is written in brackets and returned without them; without a port the
// default of curl, 1080, applies. Absent when there is no host or the port is not a number
// from 1 to 65535.
struct ProxyURL {
  std::string scheme;  // lower case; empty when the value had none
  std::string host;
  std::int64_t port = 0;
};
std::optional<ProxyURL> parseProxyURL(const std::string& value);

// The fallback: https_proxy (else HTTPS_PROXY) with the http scheme or none is the HTTPS
// entry; all_proxy (else ALL_PROXY) with the socks5 or socks5h scheme is the SOCKS entry.
// An empty variable counts as unset. `lookup` reads one variable (nullptr when unset).
StoreDictionary proxiesFromEnvironment(const std::function<const char*(const char*)>& lookup);

}  // namespace halvane::linux_proxy
