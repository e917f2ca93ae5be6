#include "egress/egress_status.h"

#include <gtest/gtest.h>

namespace halvane {
namespace {

TEST(EgressStatusTest, SummaryOfEveryCase) {
  struct Case {
    EgressStatus status;
    std::string summary;
  };
  const Case cases[] = {
      {EgressStatus::allowed("203.0.113.7", "US", "LAX"), "US (203.0.113.7 \u00B7 LAX)"},
      {EgressStatus::allowed("203.0.113.7", "US", ""), "US (203.0.113.7)"},
      {EgressStatus::blocked("198.51.100.2", "CN", "HKG"),
       "受限地区 CN! (198.51.100.2 \u00B7 HKG)"},
      {EgressStatus::blocked("198.51.100.2", "CN", ""), "受限地区 CN! (198.51.100.2)"},
      {EgressStatus::failed("HTTP 403"), "检测异常 (HTTP 403)"},
      {EgressStatus::unchecked(), "未检测"},
      {EgressStatus::checking(), "检测中..."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.summary(), c.summary) << c.status;
}

TEST(EgressStatusTest, MiddleDotIsSpaceU00B7Space) {
  EXPECT_EQ(EgressStatus::allowed("1.2.3.4", "US", "LAX").summary(),
            std::string("US (1.2.3.4 \xC2\xB7 LAX)"));
}

TEST(EgressStatusTest, EqualityIsByCaseAndPayload) {
  EXPECT_EQ(EgressStatus(), EgressStatus::unchecked());
  EXPECT_EQ(EgressStatus::allowed("a", "US", "x"), EgressStatus::allowed("a", "US", "x"));
  EXPECT_NE(EgressStatus::allowed("a", "US", "x"), EgressStatus::blocked("a", "US", "x"));
  EXPECT_NE(EgressStatus::allowed("a", "US", "x"), EgressStatus::allowed("a", "US", "y"));
  EXPECT_NE(EgressStatus::failed("e"), EgressStatus::failed("f"));
  EXPECT_NE(EgressStatus::unchecked(), EgressStatus::checking());

  EgressStatus status = EgressStatus::blocked("a", "CN", "");
  ASSERT_TRUE(status.is<EgressStatus::Blocked>());
  EXPECT_EQ(status.get<EgressStatus::Blocked>()->country, "CN");
  EXPECT_EQ(status.get<EgressStatus::Allowed>(), nullptr);
}

}  // namespace
}  // namespace halvane
