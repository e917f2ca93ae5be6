#include "platform/network_store.h"

#include <cmath>

namespace halvane {

const std::string* storeString(const StoreDictionary& dict, const std::string& key) {
  auto it = dict.find(key);
  if (it == dict.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

std::optional<std::int64_t> storeInteger(const StoreDictionary& dict, const std::string& key) {
  auto it = dict.find(key);
  if (it == dict.end()) return std::nullopt;
  if (const auto* whole = std::get_if<std::int64_t>(&it->second)) return *whole;
  if (const auto* real = std::get_if<double>(&it->second)) {
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (std::isfinite(*real) && std::trunc(*real) == *real && *real >= -limit && *real < limit) {
      return static_cast<std::int64_t>(*real);
    }
  }
  return std::nullopt;
}

const StoreDictionary* storeDictionary(const std::optional<StoreValue>& value) {
  if (!value) return nullptr;
  return std::get_if<StoreDictionary>(&*value);
}

std::string storeKeyInterfaceIPv4(const std::string& interfaceName) {
  return "State:/Network/Interface/" + interfaceName + "/IPv4";
}

}  // namespace halvane
