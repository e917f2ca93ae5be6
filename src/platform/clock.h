#pragma once

#include <chrono>

namespace halvane {

// Time as the guard sees it. The wall clock stamps log lines and reports; the monotonic
// clock measures ages and deadlines and never jumps with the system time.
class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime wallNow() const = 0;
  virtual MonoTime monotonicNow() const = 0;
};

// The process's real clocks.
class SystemClock final : public Clock {
 public:
  static const SystemClock& instance();
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace halvane
