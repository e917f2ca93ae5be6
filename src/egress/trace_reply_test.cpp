#include "egress/trace_reply.h"

#include <gtest/gtest.h>

namespace halvane {
namespace {

using Blocked = std::vector<std::string>;

TEST(TraceReplyTest, RepliesAndVerdicts) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    Blocked blocked;
    EgressStatus expected;
  };
  const std::string usReply = "fl=1f\nip=203.0.113.7\nts=1.0\nloc=us\ncolo=LAX\n";
  const Case cases[] = {
      {"typical reply, country upper-cased",
       200,
       usReply,
       {"CN"},
       EgressStatus::allowed("203.0.113.7", "US", "LAX")},
      {"lower-case country on both sides",
       200,
       "ip=198.51.100.2\nloc=cn\ncolo=HKG\n",
       {"cn"},
       EgressStatus::blocked("198.51.100.2", "CN", "HKG")},
      {"no loc line",
       200,
       "ip=1.2.3.4\ncolo=FRA\n",
       {"CN"},
       EgressStatus::allowed("1.2.3.4", "UNKNOWN", "FRA")},
      {"no loc line, UNKNOWN blocked in any case",
       200,
       "ip=1.2.3.4\n",
       {"unknown"},
       EgressStatus::blocked("1.2.3.4", "UNKNOWN", "")},
      {"no colo line", 200, "ip=1.2.3.4\nloc=DE\n", {}, EgressStatus::allowed("1.2.3.4", "DE", "")},
      {"spaces and tabs after the value",
       200,
       "ip= 203.0.113.7 \t \t\nloc=US\t\n",
       {},
       EgressStatus::allowed("203.0.113.7", "US", "")},
      {"further = belong to the value",
       200,
       "ip=a=b=c\nloc=US\n",
       {},
       EgressStatus::allowed("a=b=c", "US", "")},
      {"leading = are skipped",
       200,
       "==ip=9.9.9.9\n",
       {},
       EgressStatus::allowed("9.9.9.9", "UNKNOWN", "")},
      {"empty value ignored",
       200,
       "ip=\nloc=\n",
       {},
       EgressStatus::allowed("unknown", "UNKNOWN", "")},
      {"empty key ignored",
       200,
       "=1.1.1.1\n=US\n",
       {},
       EgressStatus::allowed("unknown", "UNKNOWN", "")},
      {"line without =", 200, "ip\nloc US\n", {}, EgressStatus::allowed("unknown", "UNKNOWN", "")},
      {"later key wins",
       200,
       "loc=CN\nip=1.1.1.1\nloc=us\n",
       {"CN"},
       EgressStatus::allowed("1.1.1.1", "US", "")},
      {"empty lines dropped",
       200,
       "\n\nip=1.1.1.1\n\n\nloc=JP\n\n",
       {},
       EgressStatus::allowed("1.1.1.1", "JP", "")},
      {"no final line feed",
       200,
       "ip=1.1.1.1\nloc=JP",
       {},
       EgressStatus::allowed("1.1.1.1", "JP", "")},
      {"carriage returns end lines too",
       200,
       "ip=1.1.1.1\r\nloc=cn\r\ncolo=SJC\r\n",
       {"CN"},
       EgressStatus::blocked("1.1.1.1", "CN", "SJC")},
      {"key is taken unchanged",
       200,
       "ip =1.1.1.1\n IP=2.2.2.2\n",
       {},
       EgressStatus::allowed("unknown", "UNKNOWN", "")},
      {"value of only white space is kept empty",
       200,
       "colo= \t\nloc=US\n",
       {},
       EgressStatus::allowed("unknown", "US", "")},
      {"Unicode white space trimmed",
       200,
       "loc=\u3000US\u00A0\n",
       {},
       EgressStatus::allowed("unknown", "US", "")},
      {"empty body", 200, "", {"CN"}, EgressStatus::allowed("unknown", "UNKNOWN", "")},
      {"empty body, UNKNOWN blocked",
       200,
       "",
       {"UNKNOWN"},
       EgressStatus::blocked("unknown", "UNKNOWN", "")},
      {"any 2xx is a reply", 204, "", {}, EgressStatus::allowed("unknown", "UNKNOWN", "")},
      {"status 403", 403, "ip=1.1.1.1\n", {}, EgressStatus::failed("HTTP 403")},
      {"status 199", 199, "", {}, EgressStatus::failed("HTTP 199")},
      {"status 300", 300, "", {}, EgressStatus::failed("HTTP 300")},
      {"no status", 0, "ip=1.1.1.1\n", {}, EgressStatus::failed("HTTP -1")},
      {"body not UTF-8", 200, "ip=1.1.1.1\nloc=\xFF\n", {}, EgressStatus::failed("HTTP 200")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusForTraceReply(c.status, c.body, c.blocked), c.expected) << c.name;
  }
}

TEST(TraceReplyTest, StrictUTF8) {
  EXPECT_TRUE(isValidUTF8(""));
  EXPECT_TRUE(isValidUTF8("loc=\u00E9\u4E2D\U0001F600"));
  EXPECT_FALSE(isValidUTF8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(isValidUTF8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(isValidUTF8("\xE4\xB8"));          // cut short
}

}  // namespace
}  // namespace halvane
