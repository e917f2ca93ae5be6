// The change source's promises about its life: callbacks already handed to the queue do
// not run once stop() has returned, stop() works from inside the callback, and a source
// runs only once. Driven by resolver-file writes in a temporary directory, with a queue
// that keeps what it is given until the test runs it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "netns.h"
#include "platform/network_change_source.h"
#include "platform/network_store.h"
#include "platform/serial_queue.h"

namespace halvane::testing {
namespace {

using namespace std::chrono_literals;

class HeldQueue final : public Executor {
 public:
  void async(Task task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    arrived_.notify_all();
  }
  TaskHandle asyncAfter(Duration, Task task) override {
    async(std::move(task));
    return TaskHandle::make();
  }
  void sync(Task task) override { task(); }
  bool isCurrent() const override { return false; }

  // Waits (bounded) until something is queued, then runs everything queued so far.
  bool runWhenQueued() {
    std::deque<Task> ready;
    {
      std::unique_lock lock(mutex_);
      if (!arrived_.wait_for(lock, 10s, [&] { return !tasks_.empty(); })) return false;
      ready.swap(tasks_);
    }
    for (Task& task : ready) task();
    return true;
  }
  bool waitQueued() {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 10s, [&] { return !tasks_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Task> tasks_;
};

class ChangeSourceLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_ = dir_.path() / "resolv.conf";
    writeFile(resolver_, "nameserver 127.0.0.53\n");
    NetworkChangeSourceOptions options;
    options.resolverConfig = resolver_;
    source_ = openNetworkChangeSource("Halvane.Watcher", options);
    ASSERT_TRUE(source_);
    // Only the resolver, so that the machine's own network life cannot interfere.
    source_->setNotificationKeys({kStoreKeyGlobalDNS}, {});
  }

  TempDir dir_;
  std::filesystem::path resolver_;
  std::unique_ptr<NetworkChangeSource> source_;
  HeldQueue queue_;
};

TEST_F(ChangeSourceLifecycle, DeliversThenShutsOffWhatIsAlreadyQueued) {
  std::vector<std::vector<std::string>> calls;
  ASSERT_TRUE(
      source_->start(queue_, [&](const std::vector<std::string>& keys) { calls.push_back(keys); }));

  writeFile(resolver_, "nameserver 127.0.0.54\n");
  ASSERT_TRUE(queue_.runWhenQueued());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{kStoreKeyGlobalDNS});

  writeFile(resolver_, "nameserver 127.0.0.55\n");
  ASSERT_TRUE(queue_.waitQueued());
  source_->stop();
  ASSERT_TRUE(queue_.runWhenQueued());
  EXPECT_EQ(calls.size(), 1u) << "a callback ran after stop()";
}

TEST_F(ChangeSourceLifecycle, StopFromInsideTheCallback) {
  SerialQueue queue("com.norrit.halvane.test.lifecycle");
  std::mutex mutex;
  std::condition_variable done;
  int calls = 0;
  ASSERT_TRUE(source_->start(queue, [&](const std::vector<std::string>&) {
    source_->stop();
    std::lock_guard lock(mutex);
    ++calls;
    done.notify_all();
  }));
  writeFile(resolver_, "nameserver 127.0.0.54\n");
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return calls == 1; }));
}

TEST_F(ChangeSourceLifecycle, RunsOnlyOnce) {
  auto ignore = [](const std::vector<std::string>&) {};
  EXPECT_TRUE(source_->start(queue_, ignore));
  EXPECT_FALSE(source_->start(queue_, ignore));
  source_->stop();
  source_->stop();
  EXPECT_FALSE(source_->start(queue_, ignore));

  // Stopping a source that never started is fine, and it cannot start afterwards.
  auto unused = openNetworkChangeSource("Halvane.Watcher");
  ASSERT_TRUE(unused);
  unused->stop();
  EXPECT_FALSE(unused->start(queue_, ignore));
}

}  // namespace
}  // namespace halvane::testing
