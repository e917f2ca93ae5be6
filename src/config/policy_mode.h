#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace halvane {

// Which local network condition makes it safe to run Claude.
enum class PolicyMode {
  tunRequired,  // "tun_required"
  tunAndProxy,  // "tun_and_proxy"
  tunOrProxy,   // "tun_or_proxy"
};

// Every mode, in menu order.
inline constexpr std::array<PolicyMode, 3> allPolicyModes{
    PolicyMode::tunRequired, PolicyMode::tunAndProxy, PolicyMode::tunOrProxy};

// The mode's form in the configuration file.
std::string_view rawValue(PolicyMode mode);
// The mode whose raw value is exactly `raw` (case-sensitive); absent for any other text.
std::optional<PolicyMode> policyModeFromRawValue(std::string_view raw);
// The mode's name as the user sees it.
std::string_view displayName(PolicyMode mode);

}  // namespace halvane
