#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/manual_executor.h"
#include "platform/serial_queue.h"

namespace halvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ManualExecutorTest, RunsDueWorkInTimeThenSubmissionOrder) {
  ManualExecutor ex;
  std::vector<std::string> ran;
  ex.asyncAfter(milliseconds(300), [&] { ran.push_back("300"); });
  ex.asyncAfter(milliseconds(100), [&] { ran.push_back("100a"); });
  ex.asyncAfter(milliseconds(100), [&] { ran.push_back("100b"); });
  ex.async([&] {
    ran.push_back("now");
    ex.async([&] { ran.push_back("now, queued by now"); });
  });
  EXPECT_TRUE(ran.empty());  // nothing runs on its own

  EXPECT_EQ(ex.runUntilIdle(), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "now, queued by now"}));
  EXPECT_EQ(ex.nextDueIn(), Duration(milliseconds(100)));

  ex.advance(milliseconds(299));
  EXPECT_EQ(ran.back(), "100b");
  EXPECT_EQ(ex.pendingCount(), 1u);
  ex.advance(milliseconds(1));
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "now, queued by now", "100a", "100b", "300"}));
}

TEST(ManualExecutorTest, WorkSeesItsOwnDueTimeOnTheClock) {
  ManualExecutor ex;
  auto start = ex.clock().monotonicNow();
  std::vector<Duration> seen;
  ex.asyncAfter(milliseconds(150), [&] {
    seen.push_back(ex.clock().monotonicNow() - start);
    ex.asyncAfter(milliseconds(450), [&] { seen.push_back(ex.clock().monotonicNow() - start); });
  });
  ex.advance(seconds(5));
  EXPECT_EQ(seen, (std::vector<Duration>{milliseconds(150), milliseconds(600)}));
  EXPECT_EQ(ex.clock().monotonicNow() - start, Duration(seconds(5)));
}

TEST(ManualExecutorTest, CancelledWorkAndTimersNeverRun) {
  ManualExecutor ex;
  int oneShot = 0, repeats = 0;
  TaskHandle once = ex.after(seconds(1), [&] { ++oneShot; });
  TaskHandle tick = ex.every(milliseconds(250), [&] { ++repeats; });
  once.cancel();
  once.cancel();  // idempotent
  ex.advance(seconds(1));
  EXPECT_EQ(oneShot, 0);
  EXPECT_EQ(repeats, 4);

  // A timer cancelled from inside its own tick stops at once.
  TaskHandle self;
  int selfTicks = 0;
  self = ex.every(milliseconds(100), [&] {
    if (++selfTicks == 3) self.cancel();
  });
  tick.cancel();
  ex.advance(seconds(2));
  EXPECT_EQ(repeats, 4);
  EXPECT_EQ(selfTicks, 3);
  EXPECT_EQ(ex.pendingCount(), 0u);

  TaskHandle empty;
  empty.cancel();  // an empty handle cancels nothing and does not crash
  EXPECT_FALSE(empty.isCancelled());
}

TEST(ManualExecutorTest, WeakWorkDoesNothingOnceTheOwnerIsGone) {
  ManualExecutor ex;
  struct Owner {
    int calls = 0;
  };
  auto kept = std::make_shared<Owner>();
  auto dropped = std::make_shared<Owner>();
  std::weak_ptr<Owner> watch = dropped;
  ex.async(weakly(kept, [](Owner& o) { ++o.calls; }));
  ex.async(weakly(dropped, [](Owner& o) { ++o.calls; }));
  dropped.reset();
  EXPECT_TRUE(watch.expired());  // weak work did not keep it alive
  ex.runUntilIdle();
  EXPECT_EQ(kept->calls, 1);

  auto held = std::make_shared<Owner>();
  std::weak_ptr<Owner> heldWatch = held;
  ex.async(retaining(std::move(held), [](Owner& o) { ++o.calls; }));
  EXPECT_FALSE(heldWatch.expired());  // retaining work keeps it until it has run
  ex.runUntilIdle();
  EXPECT_TRUE(heldWatch.expired());
}

TEST(SerialQueueTest, RunsInOrderOnItsOwnThread) {
  SerialQueue queue("com.norrit.halvane.test");
  std::vector<int> order;
  std::thread::id worker;
  for (int i = 0; i < 100; ++i) queue.async([&, i] { order.push_back(i); });
  bool inside = false;
  queue.sync([&] {
    worker = std::this_thread::get_id();
    inside = queue.isCurrent();
    queue.sync([&] { order.push_back(-1); });  // from the queue itself: runs inline
  });
  EXPECT_TRUE(inside);
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_NE(worker, std::this_thread::get_id());
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueueTest, DelayedWorkRunsAfterItsDelayUnlessCancelled) {
  SerialQueue queue("com.norrit.halvane.test");
  std::promise<std::chrono::steady_clock::time_point> fired;
  bool cancelledRan = false;
  auto start = std::chrono::steady_clock::now();
  TaskHandle cancelled = queue.asyncAfter(milliseconds(20), [&] { cancelledRan = true; });
  queue.asyncAfter(milliseconds(40), [&] { fired.set_value(std::chrono::steady_clock::now()); });
  cancelled.cancel();
  auto when = fired.get_future().get();
  EXPECT_GE(when - start, milliseconds(40));
  queue.sync([] {});
  EXPECT_FALSE(cancelledRan);

  std::promise<void> thirdTick;
  int ticks = 0;
  TaskHandle timer;
  queue.sync([&] {
    timer = queue.every(milliseconds(5), [&] {
      if (++ticks == 3) thirdTick.set_value();
    });
  });
  thirdTick.get_future().get();
  timer.cancel();
  queue.sync([] {});
  int settled = ticks;
  queue.sync([] {});
  EXPECT_EQ(ticks, settled);
}

TEST(SerialQueueTest, DestructionDropsPendingWorkAndJoins) {
  bool ran = false;
  {
    SerialQueue queue("com.norrit.halvane.test");
    queue.asyncAfter(seconds(60), [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

TEST(MainQueueTest, RunsPostedWorkOnTheCallingThreadUntilQuit) {
  MainQueue& main = MainQueue::shared();
  std::thread::id ranOn;
  bool wasCurrent = false;
  std::thread other([&] {
    main.async([&] {
      ranOn = std::this_thread::get_id();
      wasCurrent = main.isCurrent();
    });
    main.asyncAfter(milliseconds(5), [&] { main.quit(); });
  });
  main.run();
  other.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(wasCurrent);
  EXPECT_FALSE(main.isCurrent());
}

}  // namespace
}  // namespace halvane
