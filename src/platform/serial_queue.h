#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "platform/executor.h"

namespace halvane {

// The pending work of one real-time executor: immediate work in submission order and
// delayed work by due time. Whoever owns it drains it on one thread with runUntilStopped().
class WorkLoop {
 public:
  // False when the loop has stopped and the task was dropped.
  bool post(Task task);
  TaskHandle postAfter(Duration delay, Task task);

  // Runs work as it becomes due until stop(); work still pending then is dropped.
  void runUntilStopped();
  void stop();

 private:
  struct Timed {
    std::chrono::steady_clock::time_point due;
    std::uint64_t seq;
    Task task;
    TaskHandle handle;
    bool operator>(const Timed& other) const {
      return due != other.due ? due > other.due : seq > other.seq;
    }
  };

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> ready_;
  std::priority_queue<Timed, std::vector<Timed>, std::greater<>> timed_;
  std::uint64_t nextSeq_ = 0;
  bool stopped_ = false;
};

// A serial queue on a thread of its own. Destroying it lets the running item finish,
// drops what is still pending and joins the thread; it must not be destroyed from itself.
class SerialQueue final : public Executor {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  void async(Task task) override { loop_.post(std::move(task)); }
  TaskHandle asyncAfter(Duration delay, Task task) override {
    return loop_.postAfter(delay, std::move(task));
  }
  void sync(Task task) override;
  bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  std::string label_;
  WorkLoop loop_;
  std::thread thread_;
};

// The main thread's loop for the command-line modes: run() drains it on the calling thread
// until quit(). Other threads hand work to the main thread through it.
class MainQueue final : public Executor {
 public:
  static MainQueue& shared();

  void run();
  void quit() { loop_.stop(); }

  void async(Task task) override { loop_.post(std::move(task)); }
  TaskHandle asyncAfter(Duration delay, Task task) override {
    return loop_.postAfter(delay, std::move(task));
  }
  void sync(Task task) override;
  bool isCurrent() const override;

 private:
  WorkLoop loop_;
  std::atomic<std::thread::id> runner_{};
};

}  // namespace halvane
