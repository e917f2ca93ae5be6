#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "platform/clock.h"
#include "platform/executor.h"

namespace halvane {

// A clock that moves only when told to. Wall and monotonic time advance together.
class ManualClock final : public Clock {
 public:
  ManualClock();
  WallTime wallNow() const override { return wall_; }
  MonoTime monotonicNow() const override { return mono_; }
  void advance(Duration d) {
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    mono_ += d;
  }
  void setWall(WallTime t) { wall_ = t; }

 private:
  WallTime wall_;
  MonoTime mono_;
};

// An executor on virtual time for unit tests. Nothing runs on its own: runUntilIdle() runs
// what is due now, advance() moves the clock and runs everything that falls due on the way,
// each at its own due time, in order, on the calling thread.
class ManualExecutor final : public Executor {
 public:
  ManualExecutor() = default;

  ManualClock& clock() { return clock_; }

  void async(Task task) override;
  TaskHandle asyncAfter(Duration delay, Task task) override;
  void sync(Task task) override { task(); }
  bool isCurrent() const override { return true; }

  // Runs work that is due at the current time, including work it schedules for now.
  // Returns the number of tasks run.
  std::size_t runUntilIdle();
  // Moves time forward by `d`, running work as its due time is reached.
  std::size_t advance(Duration d);

  // Work that is waiting (cancelled work not counted).
  std::size_t pendingCount() const;
  // The due time of the next waiting work, relative to now; absent when none.
  std::optional<Duration> nextDueIn() const;

 private:
  using Key = std::pair<Clock::MonoTime, std::uint64_t>;
  struct Item {
    Task task;
    TaskHandle handle;
  };
  bool runOneDue();

  ManualClock clock_;
  std::map<Key, Item> pending_;
  std::uint64_t nextSeq_ = 0;
};

}  // namespace halvane
