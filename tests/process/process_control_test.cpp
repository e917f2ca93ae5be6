// Safe launch, freeze, resume and kill on real processes, and the built binary's --kill.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "stand_in_test.h"

namespace halvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The id at the end of a launch message: "... (PID 1234)".
std::optional<pid_t> pidInMessage(const std::string& message) {
  const std::string marker = "(PID ";
  std::size_t at = message.rfind(marker);
  if (at == std::string::npos || !message.ends_with(")")) return std::nullopt;
  std::string digits = message.substr(at + marker.size(), message.size() - at - marker.size() - 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(digits));
}

std::string fdTarget(pid_t pid, int fd) {
  char buffer[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool gone(pid_t pid) {
  std::optional<ProcStat> stat = procStat(pid);
  return !stat || stat->state == 'Z' || stat->state == 'X';
}

using SafeLaunchTest = StandInTest;

TEST_F(SafeLaunchTest, ProxyModeStartsADetachedPinnedClaude) {
  env_.set("HALVANE_ITEST_INHERITED", "from-the-guard");
  env_.set("HTTPS_PROXY", "http://overridden:1");
  NetworkSnapshot snapshot;
  snapshot.systemProxy = SystemProxyEndpoint{"http", "127.0.0.1", 3128};
  snapshot.isSystemProxyReachable = true;
  const std::string url = "http://127.0.0.1:3128";

  SafeLaunchResult result = manager_.launchClaudeSafely(config_, snapshot);
  ASSERT_TRUE(result.ok) << result.message;
  std::optional<pid_t> pid = pidInMessage(result.message);
  ASSERT_TRUE(pid);
  GroupKiller cleanup(*pid);
  EXPECT_EQ(result.message, "已通过代理 " + url + "启动 Claude (PID " + std::to_string(*pid) + ")");
  EXPECT_THAT(logLines(), ElementsAre("Safely launched Claude (PID " + std::to_string(*pid) +
                                      ") via 代理 " + url));

  ASSERT_TRUE(waitUntil([&] { return !processesRunning(bundle_.mainExecutable).empty(); }));
  std::optional<ProcStat> stat = procStat(*pid);
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->parent, getpid());
  EXPECT_EQ(stat->session, *pid) << "not in a session of its own";
  for (int fd : {0, 1, 2}) EXPECT_EQ(fdTarget(*pid, fd), "/dev/null") << fd;

  std::optional<ProcessArgsEnv> info = manager_.readProcessArgsAndEnv(*pid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->argv,
            (std::vector<std::string>{bundle_.mainExecutable.string(), "--proxy-server=" + url,
                                      "--proxy-bypass-list=localhost;127.0.0.1;[::1]"}));
  EXPECT_EQ(info->env["HALVANE_ITEST_INHERITED"], "from-the-guard");
  EXPECT_EQ(info->env["HALVANE_SAFE_LAUNCH"], "1");
  EXPECT_EQ(info->env["HALVANE_MODE"], "proxy_pinned");
  for (const char* name :
       {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    EXPECT_EQ(info->env[name], url) << name;
  }
  EXPECT_EQ(info->env["NO_PROXY"], "localhost,127.0.0.1,::1");

  std::vector<MatchedProcess> mine;
  for (const auto& p : manager_.findClaudeProcesses(config_)) {
    if (p.pid == *pid) mine.push_back(p);
  }
  ASSERT_EQ(mine.size(), 1U);
  EXPECT_EQ(manager_.inspectLaunchMode(mine, config_), ClaudeLaunchMode::safeProxyPinned(url));
}

TEST_F(SafeLaunchTest, TunOnlyModeSetsOnlyTheMarker) {
  env_.unset("HTTPS_PROXY");
  env_.unset("https_proxy");
  NetworkSnapshot snapshot;
  snapshot.systemProxy = SystemProxyEndpoint{"http", "127.0.0.1", 1};  // configured, unreachable
  snapshot.primaryInterface = "tun0";

  SafeLaunchResult result = manager_.launchClaudeSafely(config_, snapshot);
  ASSERT_TRUE(result.ok) << result.message;
  std::optional<pid_t> pid = pidInMessage(result.message);
  ASSERT_TRUE(pid);
  GroupKiller cleanup(*pid);
  EXPECT_EQ(result.message, "已通过TUN (tun0)启动 Claude (PID " + std::to_string(*pid) + ")");

  ASSERT_TRUE(waitUntil([&] { return !processesRunning(bundle_.mainExecutable).empty(); }));
  std::optional<ProcessArgsEnv> info = manager_.readProcessArgsAndEnv(*pid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->argv, std::vector<std::string>{bundle_.mainExecutable.string()});
  EXPECT_EQ(info->env["HALVANE_MODE"], "tun_only");
  EXPECT_EQ(info->env.count("HTTP_PROXY"), 0U);
  EXPECT_EQ(info->env.count("NO_PROXY"), 0U);
  EXPECT_NE(procStat(*pid)->parent, getpid());
  EXPECT_EQ(manager_.inspectLaunchMode({{*pid, bundle_.mainExecutable.string()}}, config_),
            ClaudeLaunchMode::safeTunOnly());
}

// A relative claudeAppPath is found where the guard runs, and that very bundle is started,
// although the application itself starts in "/".
TEST_F(SafeLaunchTest, RelativeAppPathStartsTheBundleBelowTheWorkingDirectory) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  config_.claudeAppPath = "Claude.app";
  SafeLaunchResult result = manager_.launchClaudeSafely(config_, NetworkSnapshot{});
  std::filesystem::current_path(before);
  ASSERT_TRUE(result.ok) << result.message;
  std::optional<pid_t> pid = pidInMessage(result.message);
  ASSERT_TRUE(pid);
  GroupKiller cleanup(*pid);
  ASSERT_TRUE(waitUntil([&] { return !processesRunning(bundle_.mainExecutable).empty(); }));
  EXPECT_EQ(processesRunning(bundle_.mainExecutable), std::vector<pid_t>{*pid});
  EXPECT_EQ(manager_.readProcessArgsAndEnv(*pid)->argv,
            std::vector<std::string>{bundle_.mainExecutable.string()});
}

TEST_F(SafeLaunchTest, MissingBundleAndExecFailure) {
  GuardConfig missing = config_;
  missing.claudeAppPath = (dir_ / "Nowhere.app").string();
  EXPECT_EQ(manager_.launchClaudeSafely(missing, NetworkSnapshot{}),
            (SafeLaunchResult{false, "未找到 Claude 应用: " + missing.claudeAppPath}));
  EXPECT_TRUE(logLines().empty());

  // An executable that may not be run: exec fails even for root.
  ASSERT_EQ(chmod(bundle_.mainExecutable.c_str(), 0644), 0);
  const std::string description = bundle_.mainExecutable.string() + ": Permission denied";
  EXPECT_EQ(manager_.launchClaudeSafely(config_, NetworkSnapshot{}),
            (SafeLaunchResult{false, "启动失败: " + description}));
  EXPECT_THAT(logLines(), ElementsAre("Failed to launch Claude via NSWorkspace: " + description));
}

using SignalTest = StandInTest;

TEST_F(SignalTest, FreezeIsVisibleAsStoppedAndResumeContinues) {
  TestProcess claude = start(bundle_.mainExecutable);
  const pid_t pid = claude.pid();
  EXPECT_EQ(manager_.freezeProcesses({pid}), 1);
  EXPECT_TRUE(waitUntil([&] { return procStat(pid)->state == 'T'; }));
  EXPECT_EQ(manager_.resumeProcesses({pid}), 1);
  EXPECT_TRUE(waitUntil([&] { return procStat(pid)->state != 'T'; }));

  TestProcess ended = start(bundle_.otherExecutable);
  const pid_t endedPid = ended.pid();
  ended.kill();
  EXPECT_EQ(manager_.freezeProcesses({pid, endedPid}), 1);
  EXPECT_EQ(manager_.resumeProcesses({endedPid, pid}), 1);
}

TEST_F(SignalTest, ForceKillEndsTheTreeAndTheFrozenExtraAndLogsThemInIdOrder) {
  TestProcess::Options tree;
  tree.environment["STAND_IN_CHILDREN"] = childrenList(
      {{bundle_.rendererHelper.string()},
       {bundle_.outsideCrashpad.string(), "--stand-in-spawn=" + bundle_.outsideElectron.string()}});
  TestProcess claude = start(bundle_.mainExecutable, tree);
  const pid_t main = claude.pid();
  const pid_t renderer = awaitChild(bundle_.rendererHelper, main);
  const pid_t crashpad = awaitChild(bundle_.outsideCrashpad, main);
  const pid_t electron = awaitChild(bundle_.outsideElectron, crashpad);
  TestProcess frozen = start(bundle_.otherExecutable);
  ASSERT_EQ(manager_.freezeProcesses({frozen.pid()}), 1);

  std::vector<MatchedProcess> killed =
      manager_.forceKillClaude(config_, {frozen.pid(), main, 0, getpid()}, "itest");
  EXPECT_TRUE(sortedAndUnique(killed));
  std::set<pid_t> ours{main, renderer, crashpad, electron, frozen.pid()};
  EXPECT_EQ(ofOurs(killed, ours), ours);
  for (const auto& p : killed) {
    if (p.pid == frozen.pid()) {
      EXPECT_EQ(p.path, "<frozen>");
    }
    if (p.pid == main) {
      EXPECT_EQ(p.path, bundle_.mainExecutable.string());
    }
  }
  for (pid_t p : ours) EXPECT_TRUE(waitUntil([&] { return gone(p); })) << p;

  std::string records;
  for (const auto& p : killed) {
    if (!records.empty()) records += ", ";
    records += std::to_string(p.pid) + ":" + lastPathComponent(p.path);
  }
  EXPECT_THAT(records, HasSubstr(std::to_string(frozen.pid()) + ":<frozen>"));
  EXPECT_THAT(records, HasSubstr(std::to_string(renderer) + ":Claude Helper (Renderer)"));
  EXPECT_THAT(logLines(), ElementsAre("KILLED " + std::to_string(killed.size()) +
                                      " Claude process(es) [itest] -> " + records));

  // Nothing left: an empty list and no further line.
  EXPECT_TRUE(ofOurs(manager_.forceKillClaude(config_, {frozen.pid()}, "again"), ours).empty());
}

// The built binary, run from inside the bundle so that its own path is one of Claude's: it
// must kill the others and never itself.
TEST_F(SignalTest, KillModeOfTheBuiltBinary) {
  const std::filesystem::path binary = bundle_.app / "Contents/MacOS/Halvane";
  std::filesystem::copy_file(halvaneBinary(), binary);
  const std::filesystem::path configFile = dir_ / "config.json";
  writeFile(configFile, "{\"claudeAppPath\": \"" + bundle_.app.string() + "\"}");
  const std::map<std::string, std::optional<std::string>> env{
      {"HOME", home().string()},
      {"HALVANE_CONFIG", configFile.string()},
      {"XDG_STATE_HOME", (dir_ / "state").string()},
      {"XDG_CONFIG_HOME", std::nullopt}};

  RunResult none = run(binary.string(), {"--kill"}, env);
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "已终止 0 个 Claude 进程\n");
  EXPECT_EQ(none.err, "");

  TestProcess::Options tree;
  tree.environment["STAND_IN_CHILDREN"] = childrenList({{bundle_.crashpadHandler.string()}});
  TestProcess claude = start(bundle_.mainExecutable, tree);
  const pid_t crashpad = awaitChild(bundle_.crashpadHandler, claude.pid());

  RunResult result = run(binary.string(), {"--kill"}, env);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "已终止 2 个 Claude 进程\n");
  const std::string line = "KILLED 2 Claude process(es) [CLI --kill] -> " +
                           std::to_string(std::min(claude.pid(), crashpad)) + ":" +
                           (claude.pid() < crashpad ? "Claude" : "chrome_crashpad_handler") + ", " +
                           std::to_string(std::max(claude.pid(), crashpad)) + ":" +
                           (claude.pid() < crashpad ? "chrome_crashpad_handler" : "Claude");
  EXPECT_THAT(result.err, HasSubstr("] " + line + "\n"));
  EXPECT_THAT(logLines(), ElementsAre(line));
  EXPECT_TRUE(waitUntil([&] { return gone(claude.pid()) && gone(crashpad); }));
}

}  // namespace
}  // namespace halvane::testing
