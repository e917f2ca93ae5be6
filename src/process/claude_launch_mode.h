#pragma once

#include <string>
#include <variant>

namespace halvane {

// How the running Claude was started, as read from its processes.
struct ClaudeLaunchMode {
  // Started safely with its traffic pinned to `proxy`.
  struct SafeProxyPinned {
    std::string proxy;
    bool operator==(const SafeProxyPinned&) const = default;
  };
  // Started safely under TUN-only protection (the marker, no proxy).
  struct SafeTunOnly {
    bool operator==(const SafeTunOnly&) const = default;
  };
  // Started some other way; `reason` is the text the user is shown.
  struct UnsafeExternal {
    std::string reason;
    bool operator==(const UnsafeExternal&) const = default;
  };
  // No process could be read.
  struct NotRunning {
    bool operator==(const NotRunning&) const = default;
  };

  enum class Kind { safeProxyPinned, safeTunOnly, unsafeExternal, notRunning };

  std::variant<SafeProxyPinned, SafeTunOnly, UnsafeExternal, NotRunning> value = NotRunning{};

  static ClaudeLaunchMode safeProxyPinned(std::string proxy) {
    return {SafeProxyPinned{std::move(proxy)}};
  }
  static ClaudeLaunchMode safeTunOnly() { return {SafeTunOnly{}}; }
  static ClaudeLaunchMode unsafeExternal(std::string reason) {
    return {UnsafeExternal{std::move(reason)}};
  }
  static ClaudeLaunchMode notRunning() { return {NotRunning{}}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The payload of safeProxyPinned / unsafeExternal; empty for the other cases.
  std::string proxy() const;
  std::string reason() const;

  // The line the status report and the menu show.
  std::string summary() const;
  // Everything but an unsafe launch counts as safe, notRunning included.
  bool isSafe() const;
  // Only a pinned proxy lets Claude be frozen instead of killed.
  bool supportsSafeFreeze() const;

  bool operator==(const ClaudeLaunchMode&) const = default;
};

}  // namespace halvane
