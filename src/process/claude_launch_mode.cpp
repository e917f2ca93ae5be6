#include "process/claude_launch_mode.h"

namespace halvane {

std::string ClaudeLaunchMode::proxy() const {
  if (const auto* pinned = std::get_if<SafeProxyPinned>(&value)) return pinned->proxy;
  return {};
}

std::string ClaudeLaunchMode::reason() const {
  if (const auto* unsafe = std::get_if<UnsafeExternal>(&value)) return unsafe->reason;
  return {};
}

std::string ClaudeLaunchMode::summary() const {
  switch (kind()) {
    case Kind::safeProxyPinned:
      return "🛡️ 安全启动（已锁 " + proxy() + "）";
    case Kind::safeTunOnly:
      return "🛡️ 安全启动（仅 TUN 模式）";
    case Kind::unsafeExternal:
      return "⚠️ 非安全启动（" + reason() + "）";
    case Kind::notRunning:
      break;
  }
  return "未运行";
}

bool ClaudeLaunchMode::isSafe() const {
  return kind() != Kind::unsafeExternal;
}

bool ClaudeLaunchMode::supportsSafeFreeze() const {
  return kind() == Kind::safeProxyPinned;
}

}  // namespace halvane
