#include "config/policy_mode.h"

namespace halvane {

std::string_view rawValue(PolicyMode mode) {
  switch (mode) {
    case PolicyMode::tunRequired:
      return "tun_required";
    case PolicyMode::tunAndProxy:
      return "tun_and_proxy";
    case PolicyMode::tunOrProxy:
      return "tun_or_proxy";
  }
  return "tun_required";
}

std::optional<PolicyMode> policyModeFromRawValue(std::string_view raw) {
  for (PolicyMode mode : allPolicyModes) {
    if (rawValue(mode) == raw) return mode;
  }
  return std::nullopt;
}

std::string_view displayName(PolicyMode mode) {
  switch (mode) {
    case PolicyMode::tunRequired:
      return "严格 TUN 模式（推荐，防子进程绕过）";
    case PolicyMode::tunAndProxy:
      return "TUN + 系统代理双校验（最严）";
    case PolicyMode::tunOrProxy:
      return "宽松模式（TUN 或系统代理任一即可）";
  }
  return "";
}

}  // namespace halvane
