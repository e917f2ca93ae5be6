#pragma once

// Test doubles of the network platform services, for unit tests of the logic above them.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/executor.h"
#include "platform/interface_table.h"
#include "platform/network_change_source.h"
#include "platform/network_store.h"
#include "platform/reachability.h"

namespace halvane {

// A store holding whatever values the test puts in it.
class FakeNetworkStore final : public NetworkStore {
 public:
  struct Values {
    std::map<std::string, StoreValue> byKey;
  };
  FakeNetworkStore() : values_(std::make_shared<Values>()) {}
  // Shares its values with the returned handle, so a test keeps changing them after
  // handing the store over.
  std::shared_ptr<Values> values() const { return values_; }

  std::optional<StoreValue> copyValue(const std::string& key) override {
    auto it = values_->byKey.find(key);
    if (it == values_->byKey.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::shared_ptr<Values> values_;
};

class FakeInterfaceTable final : public InterfaceTable {
 public:
  std::optional<std::vector<InterfaceAddress>> entries = std::vector<InterfaceAddress>{};
  std::vector<std::string> kernelTunnels;

  std::optional<std::vector<InterfaceAddress>> addresses() override { return entries; }
  bool isKernelTunnel(const std::string& name) override {
    for (const auto& tunnel : kernelTunnels) {
      if (tunnel == name) return true;
    }
    return false;
  }
};

// Answers from a table of host:port; records what it was asked.
class FakeReachabilityProbe final : public ReachabilityProbe {
 public:
  std::map<std::pair<std::string, std::int64_t>, bool> answers;
  std::vector<std::pair<std::string, std::int64_t>> asked;

  bool canConnect(const std::string& host, std::int64_t port, std::chrono::milliseconds) override {
    asked.emplace_back(host, port);
    auto it = answers.find({host, port});
    return it != answers.end() && it->second;
  }
};

// A change source the test fires by hand; deliveries go through the given queue like the
// real one's, and stop() shuts them off, including ones already queued.
class FakeNetworkChangeSource final : public NetworkChangeSource {
 public:
  void setNotificationKeys(std::vector<std::string> keys, std::vector<std::string>) override {
    registeredKeys = std::move(keys);
  }
  bool start(Executor& queue, Callback callback) override {
    if (state_->started || state_->stopped) return false;
    state_->started = true;
    queue_ = &queue;
    state_->callback = std::move(callback);
    return true;
  }
  void stop() override {
    state_->stopped = true;
    state_->callback = nullptr;
  }
  // Queues one callback with `keys`, as a burst of real changes would.
  void fire(std::vector<std::string> keys) {
    if (!queue_ || state_->stopped) return;
    queue_->async([state = state_, keys = std::move(keys)] {
      if (state->stopped || !state->callback) return;
      // A copy, so that a callback which stops the source does not destroy itself mid-call.
      Callback callback = state->callback;
      callback(keys);
    });
  }
  bool isStarted() const { return state_->started && !state_->stopped; }
  std::vector<std::string> registeredKeys;

 private:
  struct State {
    bool started = false;
    bool stopped = false;
    Callback callback;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  Executor* queue_ = nullptr;
};

}  // namespace halvane
