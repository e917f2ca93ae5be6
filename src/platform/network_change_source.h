#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/executor.h"

namespace halvane {

// Tells its owner which keys of the network store (see network_store.h) have changed.
//
// Keys reported on Linux:
//  - "State:/Network/Global/IPv4": the primary interface or router (see network_store.h)
//    moved, after a change of routes in any table, of policy rules, of links or addresses;
//  - "State:/Network/Interface/<name>/IPv4": an IPv4 address of <name> came or went, or
//    the interface appeared, vanished or changed its up/running state;
//  - "State:/Network/Global/Proxies": GNOME's proxy settings changed;
//  - "State:/Network/Global/DNS": the resolver configuration file was written, replaced
//    (also by rename) or removed.
// Changes that arrive together (within a short burst) come as one list, each key once.
class NetworkChangeSource {
 public:
  using Callback = std::function<void(const std::vector<std::string>& changedKeys)>;

  virtual ~NetworkChangeSource() = default;

  // Limits what is reported to the listed keys and to keys matching one of the regular
  // expressions in `patterns` (POSIX extended, matching the whole key). Call before start();
  // without it every key is reported.
  virtual void setNotificationKeys(std::vector<std::string> keys,
                                   std::vector<std::string> patterns) = 0;

  // Begins watching; `callback` runs on `queue`, which must outlive stop(). Returns false
  // when already started or stopped (a source runs at most once).
  virtual bool start(Executor& queue, Callback callback) = 0;

  // Ends watching for good. Once it returns, no callback runs any more, not even one that
  // was already handed to the queue. Safe to call from the queue itself (also from within
  // the callback), more than once, and without start().
  virtual void stop() = 0;
};

struct NetworkChangeSourceOptions {
  // The resolver configuration to watch; its directory is watched so that a replacement
  // by rename is seen, and a symbolic link's target is followed.
  std::filesystem::path resolverConfig = "/etc/resolv.conf";
  // How long after a first change further changes are gathered into the same callback.
  std::chrono::milliseconds coalesceWindow{30};
};

// Opens a change source on the network namespace of the calling thread; nullptr when the
// system refuses (no routing socket can be opened).
std::unique_ptr<NetworkChangeSource> openNetworkChangeSource(
    const std::string& clientName, NetworkChangeSourceOptions options = {});

}  // namespace halvane
