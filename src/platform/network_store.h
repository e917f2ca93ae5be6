#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvane {

// One entry of a store dictionary. Numbers are whole (int64) or not (double); a list of
// strings stands in for the arrays the store may also hold.
using StoreScalar = std::variant<std::string, std::int64_t, double, std::vector<std::string>>;
using StoreDictionary = std::map<std::string, StoreScalar>;
// What a store key holds: normally a dictionary, but a reader must cope with anything.
using StoreValue = std::variant<StoreDictionary, StoreScalar>;

// Typed reads of a dictionary entry. An entry of another type than asked counts as absent,
// exactly like a missing one. A double counts as a number only when it is whole and fits
// in 64 bits, so 1.0 reads as 1 and 1.5 as nothing.
const std::string* storeString(const StoreDictionary& dict, const std::string& key);
std::optional<std::int64_t> storeInteger(const StoreDictionary& dict, const std::string& key);
// The dictionary a store value holds, or nullptr when it holds anything else.
const StoreDictionary* storeDictionary(const std::optional<StoreValue>& value);

// Store keys the guard reads and watches.
inline constexpr const char* kStoreKeyGlobalIPv4 = "State:/Network/Global/IPv4";
inline constexpr const char* kStoreKeyGlobalProxies = "State:/Network/Global/Proxies";
inline constexpr const char* kStoreKeyGlobalDNS = "State:/Network/Global/DNS";
// "State:/Network/Interface/" + name + "/IPv4".
std::string storeKeyInterfaceIPv4(const std::string& interfaceName);

// The system's network-configuration store, read only. copyValue() answers one key with
// its current value, or nothing when the key has none; it never blocks for long, never
// fails otherwise, and may be called from any thread.
//
// On Linux:
//  - "State:/Network/Global/IPv4" is the route the kernel picks for our user's traffic to
//    the outside world, policy rules applied (a lookup, nothing is sent), whichever table
//    holds it: "PrimaryInterface" = its device, "Router" = its gateway when it has one.
//    No value when the kernel would not send that traffic anywhere (no route, or a
//    prohibit, blackhole, unreachable or local answer).
//  - "State:/Network/Global/Proxies" is GNOME's proxy settings (org.gnome.system.proxy):
//    "HTTPSEnable"/"SOCKSEnable" are 1 in mode "manual" and 0 otherwise, "HTTPSProxy",
//    "HTTPSPort", "SOCKSProxy", "SOCKSPort" come from its https and socks children. Where
//    that schema is not installed, the process's https_proxy/HTTPS_PROXY (an HTTP proxy)
//    and all_proxy/ALL_PROXY (only with the socks5 or socks5h scheme) stand in.
class NetworkStore {
 public:
  virtual ~NetworkStore() = default;
  virtual std::optional<StoreValue> copyValue(const std::string& key) = 0;
};

// Opens the system's store for `clientName`; nullptr when the system refuses.
std::unique_ptr<NetworkStore> openNetworkStore(const std::string& clientName);

}  // namespace halvane
