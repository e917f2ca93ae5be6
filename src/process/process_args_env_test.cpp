#include "process/process_args_env.h"

#include <gtest/gtest.h>

#include <cstring>

namespace halvane {
namespace {

using namespace std::string_literals;

// argc in host byte order, then `rest` verbatim.
std::string area(std::uint32_t argc, const std::string& rest) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &argc, 4);
  return bytes + rest;
}

struct Case {
  const char* name;
  std::string bytes;
  std::optional<ProcessArgsEnv> expected;
};

TEST(ParseArgumentArea, ReadsTheLayoutByteByByte) {
  const std::vector<Case> cases = {
      {"three bytes are too few", "\x01\x00\x00"s, std::nullopt},
      {"argc 4096 is refused", area(4096, "/x\0a\0"s), std::nullopt},
      {"argc 4095 is read", area(4095, "/x\0a\0"s), ProcessArgsEnv{{"a"}, {}}},
      {"only argc", area(0, ""), ProcessArgsEnv{}},
      {"executable path running to the end",
       area(2, "/Applications/Claude.app/Contents/MacOS/Claude"), ProcessArgsEnv{}},
      {"path, padding, arguments and environment",
       area(2, "/bin/claude\0\0\0\0/bin/claude\0--flag\0HOME=/root\0"s),
       ProcessArgsEnv{{"/bin/claude", "--flag"}, {{"HOME", "/root"}}}},
      {"no path at all", area(1, "\0\0arg\0K=V\0"s), ProcessArgsEnv{{"arg"}, {{"K", "V"}}}},
      {"an empty argument is kept", area(3, "/x\0a\0\0b\0"s), ProcessArgsEnv{{"a", "", "b"}, {}}},
      {"an argument that is not UTF-8 still counts toward argc",
       area(3, "/x\0a\0\xff\xfe\0c\0X=1\0"s), ProcessArgsEnv{{"a", "c"}, {{"X", "1"}}}},
      {"an overlong encoding is not UTF-8", area(2, "/x\0\xc0\xaf\0ok\0"s),
       ProcessArgsEnv{{"ok"}, {}}},
      {"fewer strings than argc", area(5, "/x\0a\0b\0"s), ProcessArgsEnv{{"a", "b"}, {}}},
      {"last argument without its NUL", area(2, "/x\0a\0b"s), ProcessArgsEnv{{"a", "b"}, {}}},
      {"environment rules",
       area(0,
            "/x\0=starts-with-equals\0NOEQUALS\0TWO==v\0EMPTY=\0K=1\0\0\0K=2\0BAD\xff=1\0UTF=ü\0"s),
       ProcessArgsEnv{{}, {{"TWO", "=v"}, {"EMPTY", ""}, {"K", "2"}, {"UTF", "ü"}}}},
      {"trailing NULs end the environment", area(1, "/x\0a\0K=V\0\0\0\0"s),
       ProcessArgsEnv{{"a"}, {{"K", "V"}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseArgumentArea(c.bytes), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace halvane
