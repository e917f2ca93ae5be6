#include "platform/manual_executor.h"

#include <optional>

namespace halvane {

ManualClock::ManualClock()
    // A fixed, recognisable start: 2025-03-01T01:15:42Z.
    : wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1740791742))),
      mono_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))) {}

void ManualExecutor::async(Task task) {
  asyncAfter(Duration::zero(), std::move(task));
}

TaskHandle ManualExecutor::asyncAfter(Duration delay, Task task) {
  if (delay < Duration::zero()) delay = Duration::zero();
  TaskHandle handle = TaskHandle::make();
  pending_.emplace(Key{clock_.monotonicNow() + delay, nextSeq_++}, Item{std::move(task), handle});
  return handle;
}

bool ManualExecutor::runOneDue() {
  auto it = pending_.begin();
  if (it == pending_.end() || it->first.first > clock_.monotonicNow()) return false;
  Item item = std::move(it->second);
  pending_.erase(it);
  if (!item.handle.isCancelled()) item.task();
  return true;
}

std::size_t ManualExecutor::runUntilIdle() {
  std::size_t ran = 0;
  while (runOneDue()) ++ran;
  return ran;
}

std::size_t ManualExecutor::advance(Duration d) {
  const Clock::MonoTime target = clock_.monotonicNow() + d;
  std::size_t ran = runUntilIdle();
  for (;;) {
    auto it = pending_.begin();
    if (it == pending_.end() || it->first.first > target) break;
    clock_.advance(it->first.first - clock_.monotonicNow());
    ran += runUntilIdle();
  }
  clock_.advance(target - clock_.monotonicNow());
  return ran + runUntilIdle();
}

std::size_t ManualExecutor::pendingCount() const {
  std::size_t n = 0;
  for (const auto& [key, item] : pending_) {
    if (!item.handle.isCancelled()) ++n;
  }
  return n;
}

std::optional<Duration> ManualExecutor::nextDueIn() const {
  for (const auto& [key, item] : pending_) {
    if (!item.handle.isCancelled()) return key.first - clock_.monotonicNow();
  }
  return std::nullopt;
}

}  // namespace halvane
