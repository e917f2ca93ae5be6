#include "process/utf8.h"

#include <gtest/gtest.h>

namespace halvane {
namespace {

TEST(Utf8, ValidityAndReplacement) {
  struct Row {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Row> rows = {
      {"plain", true, "plain"},
      {"中文 ü 🛡️", true, "中文 ü 🛡️"},
      {"a\xFF"
       "b",
       false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},                  // overlong
      {"\xED\xA0\x80", false, r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xE4\xB8", false, r},                      // truncated: one maximal subpart
      {"\xE4\xB8x", false, r + "x"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(isValidUtf8(row.bytes), row.valid) << row.lossy;
    EXPECT_EQ(decodeUtf8Lossy(row.bytes), row.lossy);
  }
}

}  // namespace
}  // namespace halvane
