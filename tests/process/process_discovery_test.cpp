// Discovery and launch-mode reading on real processes of the stand-in bundle.
#include <unistd.h>

#include <gmock/gmock.h>

#include "stand_in_test.h"

namespace halvane::testing {
namespace {

using ::testing::IsSupersetOf;

class DiscoveryTest : public StandInTest {
 protected:
  // Claude with its helpers: a renderer and a crashpad handler inside the bundle; a crashpad
  // handler outside it with an Electron helper of its own; a shell with a Claude-named child;
  // both updaters; and a worker whose name says nothing.
  void startClaudeTree() {
    TestProcess::Options tree;
    tree.environment["STAND_IN_CHILDREN"] = childrenList({
        {bundle_.rendererHelper.string()},
        {bundle_.crashpadHandler.string()},
        {bundle_.outsideCrashpad.string(), "--stand-in-spawn=" + bundle_.outsideElectron.string()},
        {"/bin/sh", "-c", "\"$0\" & wait", bundle_.outsideClaudeTool.string()},
        {bundle_.shipIt.string()},
        {bundle_.postUpdateCheck.string()},
        {bundle_.otherExecutable.string()},
    });
    main_ = start(bundle_.mainExecutable, tree);
    const pid_t m = main_->pid();
    renderer_ = awaitChild(bundle_.rendererHelper, m);
    crashpad_ = awaitChild(bundle_.crashpadHandler, m);
    outsideCrashpad_ = awaitChild(bundle_.outsideCrashpad, m);
    electron_ = awaitChild(bundle_.outsideElectron, outsideCrashpad_);
    shipIt_ = awaitChild(bundle_.shipIt, m);
    postUpdate_ = awaitChild(bundle_.postUpdateCheck, m);
    worker_ = awaitChild(bundle_.otherExecutable, m);
    claudeTool_ = -1;
    waitUntil([&] {
      for (pid_t tool : processesRunning(bundle_.outsideClaudeTool)) {
        std::optional<ProcStat> toolStat = procStat(tool);
        std::optional<ProcStat> shellStat = toolStat ? procStat(toolStat->parent) : std::nullopt;
        if (shellStat && shellStat->parent == m) {
          claudeTool_ = tool;
          shell_ = toolStat->parent;
          return true;
        }
      }
      return false;
    });
    ASSERT_GT(claudeTool_, 0) << "the shell's child never started";
  }

  std::set<pid_t> allOurs() const {
    return {main_->pid(), renderer_,   crashpad_, outsideCrashpad_, electron_,
            shell_,       claudeTool_, shipIt_,   postUpdate_,      worker_};
  }

  std::optional<TestProcess> main_;
  pid_t renderer_ = -1, crashpad_ = -1, outsideCrashpad_ = -1, electron_ = -1, shell_ = -1,
        claudeTool_ = -1, shipIt_ = -1, postUpdate_ = -1, worker_ = -1;
};

TEST_F(DiscoveryTest, MatchesClaudeAndItsHelperTreeOnly) {
  HALVANE_REQUIRE_ROOT();  // for the process of another user
  ASSERT_NO_FATAL_FAILURE(startClaudeTree());
  // Look-alikes that are not Claude's: a folder that only begins like the bundle's, a helper
  // name without a Claude parent, the bundle's executable run by another user, the
  // command-line tool (not guarded by default).
  TestProcess oldCopy = start(bundle_.oldCopyExecutable);
  TestProcess strayCrashpad = start(bundle_.outsideCrashpad);
  TestProcess nobodys = start(bundle_.mainExecutable, options({}, {}, 65534));
  TestProcess cli = start(bundle_.commandLineTool);
  std::set<pid_t> ours = allOurs();
  for (pid_t p : {oldCopy.pid(), strayCrashpad.pid(), nobodys.pid(), cli.pid()}) ours.insert(p);

  std::vector<MatchedProcess> found = manager_.findClaudeProcesses(config_);
  EXPECT_TRUE(sortedAndUnique(found));
  EXPECT_EQ(ofOurs(found, ours),
            (std::set<pid_t>{main_->pid(), renderer_, crashpad_, outsideCrashpad_, electron_}));
  EXPECT_EQ(pidsOf(found).count(getpid()), 0U);
  for (const MatchedProcess& p : found) {
    if (p.pid == main_->pid()) {
      EXPECT_EQ(p.path, bundle_.mainExecutable.string());
    }
    if (p.pid == renderer_) {
      EXPECT_EQ(p.path, bundle_.rendererHelper.string());
    }
  }

  std::vector<MatchedProcess> updaters = manager_.findLocalUpdaterProcesses(config_);
  EXPECT_EQ(ofOurs(updaters, ours), (std::set<pid_t>{shipIt_, postUpdate_}));

  config_.guardClaudeCLI = true;
  EXPECT_EQ(ofOurs(manager_.findClaudeProcesses(config_), ours),
            (std::set<pid_t>{main_->pid(), renderer_, crashpad_, outsideCrashpad_, electron_,
                             cli.pid()}));
}

// Configured somewhere else, Claude is still found by its bundle identifier, and its helpers
// through it; a bundle with another identifier is not.
TEST_F(DiscoveryTest, FindsTheApplicationByBundleIdentifierWhereverItLies) {
  ASSERT_NO_FATAL_FAILURE(startClaudeTree());
  TestProcess oldCopy = start(bundle_.oldCopyExecutable);
  std::set<pid_t> ours = allOurs();
  ours.insert(oldCopy.pid());
  config_.claudeAppPath = (dir_ / "elsewhere/Claude.app").string();

  std::vector<MatchedProcess> found = manager_.findClaudeProcesses(config_);
  // The renderer's own bundle names a helper identifier, so it joins as Claude's child (its
  // path holds "Claude"), as the crashpad handlers and the Electron helper do.
  EXPECT_EQ(ofOurs(found, ours),
            (std::set<pid_t>{main_->pid(), renderer_, crashpad_, outsideCrashpad_, electron_}));
}

TEST_F(DiscoveryTest, ReadsTheLaunchModeOfRealProcesses) {
  const std::string proxy = "http://127.0.0.1:3128";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    ClaudeLaunchMode expected;
  };
  const std::vector<Case> cases = {
      {"pinned",
       {"--proxy-server=" + proxy},
       {{"HTTPS_PROXY", proxy},
        {"https_proxy", std::nullopt},
        {"HALVANE_SAFE_LAUNCH", std::nullopt}},
       ClaudeLaunchMode::safeProxyPinned(proxy)},
      {"marker only",
       {},
       {{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}, {"HALVANE_SAFE_LAUNCH", "1"}},
       ClaudeLaunchMode::safeTunOnly()},
      {"opened plainly",
       {},
       {{"HTTPS_PROXY", proxy},
        {"https_proxy", std::nullopt},
        {"HALVANE_SAFE_LAUNCH", std::nullopt}},
       ClaudeLaunchMode::unsafeExternal("无代理锁定参数，疑似直接打开或系统自启")},
  };
  for (const Case& c : cases) {
    TestProcess claude = start(bundle_.mainExecutable, options(c.args, c.env));
    std::vector<MatchedProcess> found = manager_.findClaudeProcesses(config_);
    // Only our own process, whatever else runs: inspect the one we started.
    std::vector<MatchedProcess> mine;
    for (const auto& p : found) {
      if (p.pid == claude.pid()) mine.push_back(p);
    }
    ASSERT_EQ(mine.size(), 1U) << c.name;
    EXPECT_EQ(manager_.inspectLaunchMode(mine, config_), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace halvane::testing
