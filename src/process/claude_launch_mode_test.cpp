#include "process/claude_launch_mode.h"

#include <gtest/gtest.h>

#include "process/claude_process_manager.h"
#include "process/fake_process_table.h"

namespace halvane {
namespace {

using testing::FakeLauncher;
using testing::FakeProcessTable;

TEST(ClaudeLaunchMode, SummaryAndSafety) {
  struct Row {
    ClaudeLaunchMode mode;
    std::string summary;
    bool safe;
    bool freeze;
  };
  const std::vector<Row> rows = {
      {ClaudeLaunchMode::safeProxyPinned("http://127.0.0.1:7890"),
       "🛡️ 安全启动（已锁 http://127.0.0.1:7890）", true, true},
      {ClaudeLaunchMode::safeTunOnly(), "🛡️ 安全启动（仅 TUN 模式）", true, false},
      {ClaudeLaunchMode::unsafeExternal("原因"), "⚠️ 非安全启动（原因）", false,
       false},
      {ClaudeLaunchMode::notRunning(), "未运行", true, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.mode.summary(), row.summary);
    EXPECT_EQ(row.mode.isSafe(), row.safe) << row.summary;
    EXPECT_EQ(row.mode.supportsSafeFreeze(), row.freeze) << row.summary;
  }
  EXPECT_EQ(ClaudeLaunchMode::safeProxyPinned("a"), ClaudeLaunchMode::safeProxyPinned("a"));
  EXPECT_NE(ClaudeLaunchMode::safeProxyPinned("a"), ClaudeLaunchMode::safeProxyPinned("b"));
  EXPECT_NE(ClaudeLaunchMode::unsafeExternal("a"), ClaudeLaunchMode::unsafeExternal("b"));
}

constexpr const char* kMain = "/Applications/Claude.app/Contents/MacOS/Claude";
constexpr const char* kHelper =
    "/Applications/Claude.app/Contents/Frameworks/Claude Helper.app/Contents/MacOS/Claude Helper";
constexpr const char* kCli = "/usr/local/bin/claude";
const std::string kNoPinning = "无代理锁定参数，疑似直接打开或系统自启";
const std::string kChildLacksProxy = "子进程缺少代理环境变量";
const std::string kProxy = "http://127.0.0.1:7890";

struct Proc {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  bool readable = true;
};

struct Case {
  const char* name;
  std::vector<Proc> processes;
  ClaudeLaunchMode expected;
};

TEST(InspectLaunchMode, ClassifiesArgumentAndEnvironmentSets) {
  const std::string pinArg = "--proxy-server=" + kProxy;
  const std::string pinVar = "HTTPS_PROXY=" + kProxy;
  const std::string marker = "HALVANE_SAFE_LAUNCH=1";
  const std::vector<Case> cases = {
      {"no processes", {}, ClaudeLaunchMode::notRunning()},
      {"every process unreadable",
       {{kMain, {}, {}, false}, {kHelper, {}, {}, false}},
       ClaudeLaunchMode::notRunning()},
      {"pinned main process",
       {{kMain, {kMain, pinArg, "--proxy-bypass-list=localhost;127.0.0.1;[::1]"}, {pinVar}}},
       ClaudeLaunchMode::safeProxyPinned(kProxy)},
      {"lower-case variable counts when the upper-case key is absent",
       {{kMain, {kMain, pinArg}, {"https_proxy=http://lower:1"}}},
       ClaudeLaunchMode::safeProxyPinned(kProxy)},
      {"upper-case key wins even when empty",
       {{kMain, {kMain, pinArg}, {"HTTPS_PROXY=", "https_proxy=" + kProxy}}},
       ClaudeLaunchMode::unsafeExternal(kNoPinning)},
      {"upper-case key empty, passes with the marker",
       {{kMain, {kMain, pinArg}, {"HTTPS_PROXY=", "https_proxy=" + kProxy, marker}}},
       ClaudeLaunchMode::safeTunOnly()},
      {"--proxy-server= with nothing after it",
       {{kMain, {kMain, "--proxy-server="}, {pinVar}}},
       ClaudeLaunchMode::unsafeExternal(kNoPinning)},
      {"--proxy-server takes the next argument, whatever it is",
       {{kMain,
         {kMain, "--proxy-server", "--proxy-bypass-list=localhost;127.0.0.1;[::1]"},
         {pinVar}}},
       ClaudeLaunchMode::safeProxyPinned("--proxy-bypass-list=localhost;127.0.0.1;[::1]")},
      {"the following argument is examined in its own right",
       {{kMain, {kMain, "--proxy-server", "--proxy-server=http://b:2"}, {pinVar}}},
       ClaudeLaunchMode::safeProxyPinned("http://b:2")},
      {"--proxy-server as the last argument offers nothing",
       {{kMain, {kMain, pinArg, "--proxy-server"}, {pinVar}}},
       ClaudeLaunchMode::safeProxyPinned(kProxy)},
      {"two pinned values: the later one",
       {{kMain,
         {kMain, "--proxy-server=http://first:1", "--proxy-server=http://second:2"},
         {pinVar}}},
       ClaudeLaunchMode::safeProxyPinned("http://second:2")},
      {"marker only", {{kMain, {kMain}, {marker}}}, ClaudeLaunchMode::safeTunOnly()},
      {"marker true",
       {{kMain, {kMain}, {"HALVANE_SAFE_LAUNCH=true"}}},
       ClaudeLaunchMode::unsafeExternal(kNoPinning)},
      {"marker 01",
       {{kMain, {kMain}, {"HALVANE_SAFE_LAUNCH=01"}}},
       ClaudeLaunchMode::unsafeExternal(kNoPinning)},
      {"marker with a trailing space",
       {{kMain, {kMain}, {"HALVANE_SAFE_LAUNCH=1 "}}},
       ClaudeLaunchMode::unsafeExternal(kNoPinning)},
      {"variable without argument in main mode",
       {{kMain, {kMain}, {pinVar}}},
       ClaudeLaunchMode::unsafeExternal(kNoPinning)},
      {"two main processes, the second unpinned",
       {{kMain, {kMain, pinArg}, {pinVar}}, {kMain, {kMain}, {}}},
       ClaudeLaunchMode::unsafeExternal(kNoPinning)},
      {"pinned and marker-only main processes",
       {{kMain, {kMain}, {marker}}, {kMain, {kMain, pinArg}, {pinVar}}},
       ClaudeLaunchMode::safeProxyPinned(kProxy)},
      {"the last pinned main process gives the proxy",
       {{kMain, {kMain, "--proxy-server=http://a:1"}, {pinVar}},
        {kMain, {kMain, "--proxy-server=http://b:2"}, {pinVar}}},
       ClaudeLaunchMode::safeProxyPinned("http://b:2")},
      {"an unreadable main process counts neither way",
       {{kMain, {}, {}, false}, {kMain, {kMain}, {marker}}},
       ClaudeLaunchMode::safeTunOnly()},
      {"main mode reads no helper",
       {{kMain, {kMain, pinArg}, {pinVar}}, {kHelper, {kHelper}, {}}},
       ClaudeLaunchMode::safeProxyPinned(kProxy)},
      {"fallback: command-line tool with the variable",
       {{kCli, {kCli}, {"HTTPS_PROXY=http://cli:3"}}},
       ClaudeLaunchMode::safeProxyPinned("http://cli:3")},
      {"fallback ignores the argument",
       {{kCli, {kCli, pinArg}, {}}},
       ClaudeLaunchMode::unsafeExternal(kChildLacksProxy)},
      {"fallback: marker only", {{kCli, {kCli}, {marker}}}, ClaudeLaunchMode::safeTunOnly()},
      {"fallback: every candidate must pass",
       {{kHelper, {kHelper}, {pinVar}}, {kCli, {kCli}, {}}},
       ClaudeLaunchMode::unsafeExternal(kChildLacksProxy)},
  };

  for (const Case& c : cases) {
    auto table = std::make_shared<FakeProcessTable>();
    std::vector<MatchedProcess> processes;
    std::int32_t pid = 100;
    for (const Proc& p : c.processes) {
      testing::FakeProcess& fake = table->add(pid, p.path);
      if (p.readable) fake.area = testing::argumentArea(p.argv, p.env, p.path);
      processes.push_back({pid, p.path});
      ++pid;
    }
    ClaudeProcessManager manager(table, std::make_shared<FakeLauncher>());
    EXPECT_EQ(manager.inspectLaunchMode(processes, GuardConfig{}), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace halvane
