#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace halvane {

using Task = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;

// A handle on scheduled work. Cancelling is final, idempotent and safe from any thread;
// work that has not started by then never starts. Copies share the same state, and an
// empty (default-constructed) handle cancels nothing.
class TaskHandle {
 public:
  TaskHandle() = default;
  static TaskHandle make() { return TaskHandle(std::make_shared<std::atomic<bool>>(false)); }

  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool isCancelled() const { return cancelled_ && cancelled_->load(); }
  bool isEmpty() const { return !cancelled_; }

 private:
  explicit TaskHandle(std::shared_ptr<std::atomic<bool>> flag) : cancelled_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Somewhere work runs one item at a time, in submission order for `async` and in due-time
// order (ties in submission order) for delayed work. Implementations: SerialQueue (its own
// thread), MainQueue (the main thread's loop) and ManualExecutor (virtual time, for tests).
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs `task` soon, after everything already submitted.
  virtual void async(Task task) = 0;

  // Runs `task` once `delay` has passed on this executor's clock, unless cancelled first.
  virtual TaskHandle asyncAfter(Duration delay, Task task) = 0;

  // Runs `task` and waits for it. Called on the executor itself, it runs `task` inline
  // rather than wait for itself forever.
  virtual void sync(Task task) = 0;

  // True on the thread that is running this executor's work right now.
  virtual bool isCurrent() const = 0;

  // A repeating timer: `task` runs every `interval` (first after one interval) until the
  // handle is cancelled. An interval below one millisecond is raised to one.
  TaskHandle every(Duration interval, Task task);

  // A one-shot timer; the same as asyncAfter, named for symmetry with `every`.
  TaskHandle after(Duration delay, Task task) { return asyncAfter(delay, std::move(task)); }
};

// Work that keeps its owner alive until it has run.
template <typename T, typename F>
Task retaining(std::shared_ptr<T> owner, F fn) {
  return [owner = std::move(owner), fn = std::move(fn)]() mutable { fn(*owner); };
}

// Work that holds its owner weakly and does nothing once the owner is gone.
template <typename T, typename F>
Task weakly(const std::shared_ptr<T>& owner, F fn) {
  return [weak = std::weak_ptr<T>(owner), fn = std::move(fn)]() mutable {
    if (auto strong = weak.lock()) fn(*strong);
  };
}

}  // namespace halvane
