#include "platform/serial_queue.h"

#include <pthread.h>

#include <future>

namespace halvane {

bool WorkLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    ready_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

TaskHandle WorkLoop::postAfter(Duration delay, Task task) {
  TaskHandle handle = TaskHandle::make();
  if (delay < Duration::zero()) delay = Duration::zero();
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return handle;
    timed_.push(
        Timed{std::chrono::steady_clock::now() + delay, nextSeq_++, std::move(task), handle});
  }
  wake_.notify_one();
  return handle;
}

void WorkLoop::runUntilStopped() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_) break;
    // Delayed work that has come due joins the ready work in due order.
    auto now = std::chrono::steady_clock::now();
    while (!timed_.empty() && timed_.top().due <= now) {
      Timed item = std::move(const_cast<Timed&>(timed_.top()));
      timed_.pop();
      if (!item.handle.isCancelled()) {
        ready_.push_back([task = std::move(item.task), handle = item.handle] {
          if (!handle.isCancelled()) task();
        });
      }
    }
    if (!ready_.empty()) {
      Task task = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // captured state dies outside the lock
      lock.lock();
      continue;
    }
    if (timed_.empty()) {
      wake_.wait(lock);
    } else {
      // A copy: while we wait, another thread's post may move the heap's elements.
      const auto due = timed_.top().due;
      wake_.wait_until(lock, due);
    }
  }
  // Destroy what is left outside the lock: captured owners may post on destruction.
  std::deque<Task> ready = std::move(ready_);
  auto timed = std::move(timed_);
  lock.unlock();
}

void WorkLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] {
    // Linux thread names hold 15 characters; keep the distinctive end of the label.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(pthread_self(), name.c_str());
    loop_.runUntilStopped();
  });
}

SerialQueue::~SerialQueue() {
  loop_.stop();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::sync(Task task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  if (loop_.post([&] {
        task();
        done.set_value();
      })) {
    finished.wait();
  }
}

MainQueue& MainQueue::shared() {
  static MainQueue* queue = new MainQueue();  // lives as long as the process
  return *queue;
}

void MainQueue::run() {
  runner_.store(std::this_thread::get_id());
  loop_.runUntilStopped();
  runner_.store(std::thread::id{});
}

bool MainQueue::isCurrent() const {
  return runner_.load() == std::this_thread::get_id();
}

void MainQueue::sync(Task task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  if (loop_.post([&] {
        task();
        done.set_value();
      })) {
    finished.wait();
  }
}

}  // namespace halvane
