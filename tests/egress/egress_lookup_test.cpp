#include <curl/curl.h>
#include <gtest/gtest.h>

#include <sstream>

#include "egress/egress_checker.h"
#include "support/test_support.h"

namespace halvane {
namespace {

// A name lookup that never gets an answer is held to the same limits as the rest of the
// fetch: the probe fails in time, not when the system resolver gives up.
TEST(EgressLookupTest, StalledNameLookupFailsWithinTheTimeLimit) {
  HALVANE_REQUIRE_ROOT();
  testing::TempDir dir;
  // The resolver would wait 30 s; the limit is 10 s, and the deadline leaves some slack.
  testing::RunResult result =
      testing::run(HALVANE_STALLED_LOOKUP_PROBE, {dir.path().string(), "13"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::ostringstream expected;
  expected << EgressStatus::failed(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) << "\n";
  EXPECT_EQ(result.out, expected.str()) << result.err;
}

}  // namespace
}  // namespace halvane
