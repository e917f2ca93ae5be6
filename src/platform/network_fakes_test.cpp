#include "platform/network_fakes.h"

#include <gtest/gtest.h>

#include "platform/manual_executor.h"

namespace halvane {
namespace {

// The fake must keep the real source's promises, or the logic tested against it learns
// habits the real one punishes.
TEST(FakeNetworkChangeSource, StopShutsOffQueuedCallbacksAndWorksFromInsideOne) {
  ManualExecutor queue;
  FakeNetworkChangeSource source;
  auto seen = std::make_shared<std::vector<std::vector<std::string>>>();
  ASSERT_TRUE(source.start(queue, [&source, seen](const std::vector<std::string>& keys) {
    source.stop();
    // The callback's own state is still there after it stopped the source.
    seen->push_back(keys);
  }));
  source.fire({"State:/Network/Global/IPv4"});
  source.fire({"State:/Network/Global/DNS"});
  queue.runUntilIdle();
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0], std::vector<std::string>{"State:/Network/Global/IPv4"});
  EXPECT_FALSE(source.isStarted());
  EXPECT_FALSE(source.start(queue, [](const std::vector<std::string>&) {}));
}

}  // namespace
}  // namespace halvane
