#pragma once

// In-memory process table and launcher for unit tests of the process logic.

#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "platform/app_launcher.h"
#include "platform/process_table.h"

namespace halvane::testing {

struct FakeProcess {
  std::optional<std::uint32_t> owner;  // absent: the owner cannot be read
  std::int32_t parent = 1;
  std::uint64_t startTime = 100;
  bool statusReadable = true;
  std::optional<std::string> path;  // absent: the path cannot be read
  std::optional<std::string> area;  // absent: the argument area cannot be read
  bool alive = true;                // false: exited, kill(pid, 0) fails
};

// Builds an argument area as the platform lays it out.
inline std::string argumentArea(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env,
                                const std::string& exe = "/exe") {
  std::string area(4, '\0');
  auto argc = static_cast<std::uint32_t>(argv.size());
  std::memcpy(area.data(), &argc, sizeof argc);
  area += exe;
  area.append(3, '\0');
  for (const auto& a : argv) area += a + '\0';
  for (const auto& e : env) area += e + '\0';
  return area;
}

class FakeProcessTable final : public ProcessTable {
 public:
  std::int32_t own = 4242;
  std::uint32_t user = 501;
  bool tableReadable = true;
  std::vector<std::int32_t> order;  // table order; ids of `processes` when empty
  std::map<std::int32_t, FakeProcess> processes;
  std::vector<RunningApplication> apps;
  mutable std::vector<std::pair<std::int32_t, int>> signals;  // delivered (pid, signal)

  FakeProcess& add(std::int32_t pid, std::string path, std::int32_t parent = 1) {
    FakeProcess& p = processes[pid];
    p.owner = user;
    p.path = std::move(path);
    p.parent = parent;
    return p;
  }

  std::int32_t ownProcessId() const override { return own; }
  std::uint32_t ownUserId() const override { return user; }
  std::optional<std::vector<std::int32_t>> processIds() const override {
    if (!tableReadable) return std::nullopt;
    if (!order.empty()) return order;
    std::vector<std::int32_t> ids;
    for (const auto& [pid, p] : processes) ids.push_back(pid);
    return ids;
  }
  const FakeProcess* find(std::int32_t pid) const {
    auto it = processes.find(pid);
    return it == processes.end() || !it->second.alive ? nullptr : &it->second;
  }
  std::optional<std::uint32_t> ownerOf(std::int32_t pid) const override {
    const FakeProcess* p = find(pid);
    return p ? p->owner : std::nullopt;
  }
  std::optional<ProcessStatus> statusOf(std::int32_t pid) const override {
    const FakeProcess* p = find(pid);
    if (!p || !p->statusReadable) return std::nullopt;
    return ProcessStatus{p->parent, p->startTime, false, 'S'};
  }
  std::optional<std::string> executablePath(std::int32_t pid) const override {
    const FakeProcess* p = find(pid);
    return p ? p->path : std::nullopt;
  }
  std::optional<std::string> argumentArea(std::int32_t pid,
                                          std::optional<std::uint64_t> startTime) const override {
    const FakeProcess* p = find(pid);
    if (!p || (startTime && p->startTime != *startTime)) return std::nullopt;
    return p->area;
  }
  std::vector<RunningApplication> runningApplications(
      std::string_view, const std::unordered_map<std::int32_t, std::string>&) const override {
    return apps;
  }
  bool exists(std::int32_t pid) const override { return find(pid) != nullptr; }
  bool sendSignal(std::int32_t pid, int signal,
                  std::optional<std::uint64_t> startTime) const override {
    const FakeProcess* p = find(pid);
    if (!p || (startTime && p->startTime != *startTime)) return false;
    signals.emplace_back(pid, signal);
    return true;
  }
};

// A launcher that records the request and answers as told: at once, or only when the test
// calls `answer` (possibly never).
class FakeLauncher final : public AppLauncher {
 public:
  std::optional<AppLaunchOutcome> immediate = AppLaunchOutcome{4711, std::nullopt};
  std::optional<AppLaunchRequest> request;
  std::function<void(AppLaunchOutcome)> pending;

  void openApplication(AppLaunchRequest r,
                       std::function<void(AppLaunchOutcome)> completion) override {
    request = std::move(r);
    if (immediate) {
      completion(*immediate);
    } else {
      pending = std::move(completion);
    }
  }
};

}  // namespace halvane::testing
