#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvane {

// Interface flags as the system reports them.
inline constexpr std::uint32_t kInterfaceFlagUp = 0x1;        // IFF_UP
inline constexpr std::uint32_t kInterfaceFlagRunning = 0x40;  // IFF_RUNNING

// One entry of the interface-address enumeration: an interface name with its flags and at
// most one address. An interface appears once per address it has (and, on Linux, once
// more without an IPv4 address for its link layer).
struct InterfaceAddress {
  std::string name;
  std::uint32_t flags = 0;
  // The entry carries an IPv4 address...
  bool isIPv4 = false;
  // ...and this is its numeric text; absent when the conversion failed.
  std::optional<std::string> ipv4Text;
};

// The system's interfaces.
class InterfaceTable {
 public:
  virtual ~InterfaceTable() = default;

  // Every interface-address entry in the system's enumeration order; absent when the
  // enumeration itself failed.
  virtual std::optional<std::vector<InterfaceAddress>> addresses() = 0;

  // Whether the kernel knows the interface `name` as a tunnel device: on Linux a TUN
  // device (in TUN mode, not TAP), WireGuard or PPP. False for an unknown name. The name
  // prefixes that mark a tunnel everywhere are the inspector's own test, not this one.
  virtual bool isKernelTunnel(const std::string& name) = 0;
};

// The interfaces of the network namespace of the calling thread.
std::shared_ptr<InterfaceTable> systemInterfaceTable();

}  // namespace halvane
