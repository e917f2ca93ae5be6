#include "process/claude_process_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>

#include "config/logger.h"
#include "process/fake_process_table.h"
#include "support/test_support.h"

namespace halvane {
namespace {

using ::testing::ElementsAre;
using testing::FakeLauncher;
using testing::FakeProcess;
using testing::FakeProcessTable;
using ::testing::IsEmpty;

constexpr const char* kHome = "/Users/me";
constexpr const char* kMain = "/Applications/Claude.app/Contents/MacOS/Claude";
constexpr const char* kShipIt =
    "/Applications/Claude.app/Contents/Frameworks/Squirrel.framework/Resources/ShipIt";
constexpr const char* kPostUpdate = "/Applications/Claude.app/Contents/Helpers/post-update-check";

// The log lines written while it lives, without their time stamps.
class LogCapture {
 public:
  LogCapture() { env_.set("XDG_STATE_HOME", dir_.path().string()); }
  std::vector<std::string> lines() {
    Logger::shared().flush();
    std::istringstream in(testing::readFile(dir_ / "Logs/Halvane.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      std::size_t end = line.find("] ");
      lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return lines;
  }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

class ProcessManagerTest : public ::testing::Test {
 protected:
  ProcessManagerTest() { env_.set("HOME", kHome); }

  std::vector<std::int32_t> ids(const std::vector<MatchedProcess>& found) {
    std::vector<std::int32_t> out;
    for (const auto& p : found) out.push_back(p.pid);
    return out;
  }

  testing::ScopedEnv env_;
  std::shared_ptr<FakeProcessTable> table_ = std::make_shared<FakeProcessTable>();
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  ClaudeProcessManager manager_{table_, launcher_, std::chrono::milliseconds(50)};
  GuardConfig config_;
};

TEST(UpdaterTests, RecogniseBothHelpers) {
  EXPECT_TRUE(ClaudeProcessManager::isShipItProcess(kShipIt));
  EXPECT_TRUE(ClaudeProcessManager::isLocalUpdaterProcess(kShipIt));
  EXPECT_TRUE(ClaudeProcessManager::isLocalUpdaterProcess(kPostUpdate));
  EXPECT_FALSE(ClaudeProcessManager::isShipItProcess(kPostUpdate));
  EXPECT_FALSE(ClaudeProcessManager::isShipItProcess("/opt/Resources/ShipIt"));
  EXPECT_FALSE(ClaudeProcessManager::isLocalUpdaterProcess(
      "/Applications/Claude.app/Contents/Frameworks/Squirrel.framework/Resources/ShipIt2"));
  EXPECT_FALSE(
      ClaudeProcessManager::isLocalUpdaterProcess("/Applications/Claude.app/Contents/Helpers/x"));
}

TEST_F(ProcessManagerTest, MatchesByFolderNeverUpdatersOthersOrItself) {
  table_->add(10, kMain);
  table_->add(11, "/Applications/Claude.app.old/Contents/MacOS/Claude");
  table_->add(12, "/Users/me/Applications/Claude.app/Contents/MacOS/Claude");
  table_->add(13, "/Users/me/Library/Application Support/Claude/claude-code/2.1/claude");
  table_->add(14, kShipIt, 10);
  table_->add(15, kPostUpdate, 10);
  table_->add(16, "/usr/local/bin/claude");
  table_->add(17, "/bin/zsh");
  table_->add(18, kMain).owner = 0;  // another user's
  table_->add(table_->own, kMain);
  table_->add(20, kMain).owner.reset();  // owner unreadable: still a candidate
  table_->add(21, kMain).path.reset();   // path unreadable: skipped
  table_->add(22, "/Applications/Claude.appendix/Contents/MacOS/Claude");

  for (std::string appPath : {"/Applications/Claude.app", "/Applications/Claude.app/"}) {
    config_.claudeAppPath = appPath;
    EXPECT_EQ(manager_.findClaudeProcesses(config_),
              (std::vector<MatchedProcess>{
                  {10, kMain},
                  {12, "/Users/me/Applications/Claude.app/Contents/MacOS/Claude"},
                  {13, "/Users/me/Library/Application Support/Claude/claude-code/2.1/claude"},
                  {20, kMain}}))
        << appPath;
    EXPECT_EQ(manager_.findLocalUpdaterProcesses(config_),
              (std::vector<MatchedProcess>{{14, kShipIt}, {15, kPostUpdate}}))
        << appPath;
  }
}

TEST_F(ProcessManagerTest, CommandLineToolOnlyWhenGuardedOrAChild) {
  table_->add(10, "/usr/local/bin/claude");
  table_->add(11, "/opt/tools/claude-code");
  table_->add(12, "/opt/tools/Claude");
  EXPECT_THAT(manager_.findClaudeProcesses(config_), IsEmpty());
  config_.guardClaudeCLI = true;
  EXPECT_EQ(ids(manager_.findClaudeProcesses(config_)), std::vector<std::int32_t>{10});

  config_.guardClaudeCLI = false;
  table_->add(5, kMain);
  table_->processes[10].parent = 5;
  EXPECT_EQ(ids(manager_.findClaudeProcesses(config_)), (std::vector<std::int32_t>{5, 10}));
}

TEST_F(ProcessManagerTest, ChildrenOnlyThroughAMatchedParentInAnyTableOrder) {
  table_->add(10, kMain);
  table_->add(30, "/opt/helpers/crashpad_handler", 10);
  table_->add(31, "/opt/helpers/Electron Helper", 30);  // grandchild through a helper
  table_->add(32, "/bin/zsh", 10);                      // a shell Claude started
  table_->add(33, "/opt/helpers/Claude Tool", 32);      // its child: parent not matched
  table_->add(34, "/opt/helpers/worker", 10);           // no word of Claude's
  table_->add(35, "/opt/Claude.app/Contents/Frameworks/Squirrel.framework/Resources/ShipIt", 10);
  table_->add(36, "/opt/helpers/crashpad_handler", 10).owner.reset();  // no parent known
  table_->add(37, "/opt/helpers/crashpad_handler", 99);                // someone else's
  const std::vector<std::int32_t> expected{10, 30, 31};

  EXPECT_EQ(ids(manager_.findClaudeProcesses(config_)), expected);
  table_->order = {37, 36, 35, 34, 33, 32, 31, 30, 10};
  EXPECT_EQ(ids(manager_.findClaudeProcesses(config_)), expected);
}

TEST_F(ProcessManagerTest, RunningApplicationsPass) {
  auto app = [](std::int32_t pid, std::optional<std::string> exe, bool terminated = false,
                std::string id = "com.anthropic.claudefordesktop") {
    return RunningApplication{id, terminated, pid, std::move(exe)};
  };
  table_->add(50, "").path.reset();  // no readable path, no executable URL
  table_->add(51, "/opt/Elsewhere/Binary").path.reset();
  table_->add(52, "/opt/crashpad_handler", 51);
  table_->add(53, "/opt/x");
  table_->add(54, "/opt/y");
  table_->add(55, "/opt/z").alive = false;
  table_->add(56, "/opt/w").path.reset();
  table_->add(58, "/opt/Table/Claude");
  table_->apps = {app(50, std::nullopt),
                  app(51, "/opt/Elsewhere/Claude"),
                  app(53, "/opt/x", true),
                  app(54, "/opt/y", false, "com.example.other"),
                  app(table_->own, "/opt/self"),
                  app(55, "/opt/z"),
                  app(56, "/opt/Claude.app/Contents/Helpers/post-update-check"),
                  app(0, "/opt/zero"),
                  app(58, "/opt/FromLauncher/Claude")};
  EXPECT_EQ(manager_.findClaudeProcesses(config_),
            (std::vector<MatchedProcess>{{50, kMain},
                                         {51, "/opt/Elsewhere/Claude"},
                                         {52, "/opt/crashpad_handler"},
                                         {58, "/opt/Table/Claude"}}));

  table_->tableReadable = false;
  EXPECT_THAT(manager_.findClaudeProcesses(config_), IsEmpty());
}

TEST_F(ProcessManagerTest, EmptyOrRootAppPathMatchesNothingByItself) {
  table_->add(10, "/usr/bin/bash");
  table_->add(11, kMain);
  table_->add(12, "/Users/me/Applications/Claude.app/Contents/MacOS/Claude");
  table_->add(13,
              "/Applications/Slack.app/Contents/Frameworks/Squirrel.framework/Resources/ShipIt");
  table_->add(14, kShipIt);
  for (std::string appPath : {"", "/", "//", "/./..", "/Applications/.."}) {
    config_.claudeAppPath = appPath;
    EXPECT_EQ(ids(manager_.findClaudeProcesses(config_)), std::vector<std::int32_t>{12})
        << "'" << appPath << "'";
    EXPECT_EQ(ids(manager_.findLocalUpdaterProcesses(config_)), std::vector<std::int32_t>{14})
        << "'" << appPath << "'";
  }
  // The application is still found through the desktop's list.
  config_.claudeAppPath = "";
  table_->apps = {{"com.anthropic.claudefordesktop", false, 10, std::nullopt}};
  EXPECT_EQ(
      manager_.findClaudeProcesses(config_),
      (std::vector<MatchedProcess>{
          {10, "/usr/bin/bash"}, {12, "/Users/me/Applications/Claude.app/Contents/MacOS/Claude"}}));
}

TEST_F(ProcessManagerTest, UpdaterScanKeepsOnlyClaudesUpdaters) {
  const std::string tmpShipIt =
      "/private/var/folders/T/com.anthropic.claudefordesktop.ShipIt/update/Next.app/Contents/"
      "Frameworks/Squirrel.framework/Resources/ShipIt";
  const std::string copyShipIt =
      "/Volumes/Disk/Claude.app/Contents/Frameworks/Squirrel.framework/Resources/ShipIt";
  const std::string userPostUpdate =
      "/Users/me/Applications/Claude.app/Contents/Helpers/post-update-check";
  table_->add(40, tmpShipIt);
  table_->add(30,
              "/Applications/Slack.app/Contents/Frameworks/Squirrel.framework/Resources/ShipIt");
  table_->add(20, copyShipIt);
  table_->add(10, userPostUpdate);
  table_->add(5, "/opt/other/Contents/Helpers/post-update-check");
  table_->add(6, kMain);
  table_->order = {40, 30, 20, 10, 5, 6};
  EXPECT_EQ(manager_.findLocalUpdaterProcesses(config_),
            (std::vector<MatchedProcess>{{10, userPostUpdate}, {20, copyShipIt}, {40, tmpShipIt}}));
}

TEST_F(ProcessManagerTest, ForceKillStopsThenKillsFoundAndExtraIdsAndLogsThem) {
  LogCapture log;
  table_->add(10, kMain);
  table_->add(12, "/Users/me/Applications/Claude.app/Contents/MacOS/Claude");
  table_->add(13, "/Users/me/Library/Application Support/Claude/bin/claude");
  table_->add(40, "/usr/bin/anything");
  table_->add(41, "/usr/bin/gone").alive = false;
  table_->add(table_->own, kMain);

  auto killed =
      manager_.forceKillClaude(config_, {0, -3, 10, 40, 41, table_->own}, "freeze_timeout");
  EXPECT_EQ(killed, (std::vector<MatchedProcess>{
                        {10, kMain},
                        {12, "/Users/me/Applications/Claude.app/Contents/MacOS/Claude"},
                        {13, "/Users/me/Library/Application Support/Claude/bin/claude"},
                        {40, "<frozen>"}}));
  EXPECT_EQ(table_->signals, (std::vector<std::pair<std::int32_t, int>>{{10, SIGSTOP},
                                                                        {12, SIGSTOP},
                                                                        {13, SIGSTOP},
                                                                        {40, SIGSTOP},
                                                                        {10, SIGKILL},
                                                                        {12, SIGKILL},
                                                                        {13, SIGKILL},
                                                                        {40, SIGKILL}}));
  EXPECT_THAT(log.lines(), ElementsAre("KILLED 4 Claude process(es) [freeze_timeout] -> "
                                       "10:Claude, 12:Claude, 13:claude, 40:<frozen>"));
}

TEST_F(ProcessManagerTest, ForceKillWithNothingToKillIsSilent) {
  LogCapture log;
  table_->add(40, "/usr/bin/anything").alive = false;
  EXPECT_THAT(manager_.forceKillClaude(config_, {40, 77}, "CLI --kill"), IsEmpty());
  EXPECT_THAT(table_->signals, IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(ProcessManagerTest, FreezeAndResumeCountDeliveredSignals) {
  table_->add(10, kMain);
  table_->add(11, kMain).alive = false;
  EXPECT_EQ(manager_.freezeProcesses({}), 0);
  EXPECT_EQ(manager_.freezeProcesses({10, 11}), 1);
  EXPECT_EQ(manager_.resumeProcesses({11, 10}), 1);
  EXPECT_EQ(manager_.resumeProcesses({}), 0);
  EXPECT_EQ(table_->signals,
            (std::vector<std::pair<std::int32_t, int>>{{10, SIGSTOP}, {10, SIGCONT}}));
}

// A frozen Claude that is killed by someone else, with its id handed on to a new process,
// must not have that newcomer resumed or killed in its place, nor its arguments read as
// Claude's.
TEST_F(ProcessManagerTest, AReusedIdIsNeverSignalledInPlaceOfTheProcessItNamed) {
  FakeProcess& claude = table_->add(10, kMain);
  claude.startTime = 500;
  claude.area = testing::argumentArea({kMain}, {"HALVANE_SAFE_LAUNCH=1"}, kMain);
  table_->add(40, "/usr/bin/helper").startTime = 600;
  const std::vector<MatchedProcess> found = manager_.findClaudeProcesses(config_);
  ASSERT_EQ(ids(found), std::vector<std::int32_t>{10});
  EXPECT_EQ(manager_.inspectLaunchMode(found, config_), ClaudeLaunchMode::safeTunOnly());
  EXPECT_EQ(manager_.freezeProcesses({10, 40}), 2);

  const std::string plain = testing::argumentArea({"/usr/bin/newcomer"}, {});
  table_->processes[10] = {501, 1, 900, true, "/usr/bin/newcomer", plain, true};
  table_->processes[40] = {501, 1, 901, true, "/usr/bin/other", std::nullopt, true};
  table_->signals.clear();
  EXPECT_EQ(manager_.inspectLaunchMode(found, config_), ClaudeLaunchMode::notRunning());
  EXPECT_EQ(manager_.resumeProcesses({10, 40}), 0);
  EXPECT_THAT(manager_.forceKillClaude(config_, {10, 40}, "freeze_timeout"), IsEmpty());
  EXPECT_THAT(table_->signals, IsEmpty());
}

class SafeLaunchTest : public ProcessManagerTest {
 protected:
  SafeLaunchTest() { config_.claudeAppPath = bundle_.path().string(); }
  testing::TempDir bundle_;
  LogCapture log_;
};

TEST_F(SafeLaunchTest, MissingBundleStartsNothingAndLogsNothing) {
  config_.claudeAppPath = (bundle_ / "Nowhere.app").string();
  EXPECT_EQ(manager_.launchClaudeSafely(config_, NetworkSnapshot{}),
            (SafeLaunchResult{false, "未找到 Claude 应用: " + config_.claudeAppPath}));
  config_.claudeAppPath = "";
  EXPECT_EQ(manager_.launchClaudeSafely(config_, NetworkSnapshot{}),
            (SafeLaunchResult{false, "未找到 Claude 应用: "}));
  EXPECT_FALSE(launcher_->request);
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(SafeLaunchTest, ProxyModePinsTheReachableSystemProxy) {
  NetworkSnapshot snapshot;
  snapshot.systemProxy = SystemProxyEndpoint{"socks5", "127.0.0.1", 1080};
  snapshot.isSystemProxyReachable = true;
  snapshot.primaryInterface = "tun0";
  const std::string url = "socks5://127.0.0.1:1080";
  EXPECT_EQ(manager_.launchClaudeSafely(config_, snapshot),
            (SafeLaunchResult{true, "已通过代理 " + url + "启动 Claude (PID 4711)"}));
  ASSERT_TRUE(launcher_->request);
  EXPECT_EQ(launcher_->request->bundle, bundle_.path());
  EXPECT_EQ(launcher_->request->arguments,
            (std::vector<std::string>{"--proxy-server=" + url,
                                      "--proxy-bypass-list=localhost;127.0.0.1;[::1]"}));
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(launcher_->request->environment, (Env{{"HALVANE_SAFE_LAUNCH", "1"},
                                                  {"HALVANE_MODE", "proxy_pinned"},
                                                  {"HTTP_PROXY", url},
                                                  {"HTTPS_PROXY", url},
                                                  {"ALL_PROXY", url},
                                                  {"http_proxy", url},
                                                  {"https_proxy", url},
                                                  {"all_proxy", url},
                                                  {"NO_PROXY", "localhost,127.0.0.1,::1"},
                                                  {"no_proxy", "localhost,127.0.0.1,::1"}}));
  EXPECT_THAT(log_.lines(), ElementsAre("Safely launched Claude (PID 4711) via 代理 " + url));
}

TEST_F(SafeLaunchTest, TunOnlyModeWhenTheProxyIsMissingOrUnreachable) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  NetworkSnapshot unreachable;
  unreachable.systemProxy = SystemProxyEndpoint{"http", "127.0.0.1", 8080};
  unreachable.primaryInterface = "wg0";
  EXPECT_EQ(manager_.launchClaudeSafely(config_, unreachable),
            (SafeLaunchResult{true, "已通过TUN (wg0)启动 Claude (PID 4711)"}));
  EXPECT_THAT(launcher_->request->arguments, IsEmpty());
  EXPECT_EQ(launcher_->request->environment,
            (Env{{"HALVANE_SAFE_LAUNCH", "1"}, {"HALVANE_MODE", "tun_only"}}));

  launcher_->immediate = AppLaunchOutcome{0, std::nullopt};  // no application delivered
  EXPECT_EQ(manager_.launchClaudeSafely(config_, NetworkSnapshot{}),
            (SafeLaunchResult{true, "已通过TUN (utun)启动 Claude (PID 0)"}));
  EXPECT_THAT(log_.lines(), ElementsAre("Safely launched Claude (PID 4711) via TUN (wg0)",
                                        "Safely launched Claude (PID 0) via TUN (utun)"));
}

TEST_F(SafeLaunchTest, LauncherErrorAndTimeout) {
  // The fixture waits 50 ms; a manager on the real launcher waits this long.
  static_assert(ClaudeProcessManager::defaultLaunchDeadline == std::chrono::seconds(8));
  launcher_->immediate = AppLaunchOutcome{0, std::string("Claude: Permission denied")};
  EXPECT_EQ(manager_.launchClaudeSafely(config_, NetworkSnapshot{}),
            (SafeLaunchResult{false, "启动失败: Claude: Permission denied"}));

  launcher_->immediate.reset();
  EXPECT_EQ(manager_.launchClaudeSafely(config_, NetworkSnapshot{}),
            (SafeLaunchResult{false, "启动 Claude 超时"}));
  // An answer after the deadline only lands in the cells the call left behind.
  ASSERT_TRUE(launcher_->pending);
  launcher_->pending(AppLaunchOutcome{99, std::nullopt});
  EXPECT_THAT(log_.lines(),
              ElementsAre("Failed to launch Claude via NSWorkspace: Claude: Permission denied",
                          "Timed out waiting for NSWorkspace to launch Claude"));
}

TEST(LastPathComponent, AsThePlatformWritesIt) {
  EXPECT_EQ(lastPathComponent("/a/b/Claude"), "Claude");
  EXPECT_EQ(lastPathComponent("/a/b/"), "b");
  EXPECT_EQ(lastPathComponent("/"), "/");
  EXPECT_EQ(lastPathComponent("<frozen>"), "<frozen>");
  EXPECT_EQ(lastPathComponent(""), "");
}

}  // namespace
}  // namespace halvane
