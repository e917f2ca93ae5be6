#pragma once

// The common ground of the process tests: a stand-in bundle in a fresh folder, a home inside it
// (so that the per-user Claude folders are ours too), a log file of our own, and a
// configuration that points at the bundle.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>

#include "config/guard_config.h"
#include "config/logger.h"
#include "process/claude_process_manager.h"
#include "stand_in_bundle.h"
#include "support/test_support.h"

namespace halvane::testing {

class StandInTest : public ::testing::Test {
 protected:
  StandInTest() : bundle_(buildStandInBundle(dir_.path())) {
    std::filesystem::create_directories(home());
    env_.set("HOME", home().string());
    env_.set("XDG_STATE_HOME", (dir_ / "state").string());
    config_.claudeAppPath = bundle_.app.string();
  }

  // Whatever a test left running from its folder (a detached Claude whose test failed before
  // taking charge of it, say) ends with the test.
  ~StandInTest() override {
    const std::string root = dir_.path().string() + "/";
    for (int round = 0; round < 2; ++round) {
      for (pid_t pid : processesBelow(root)) ::kill(pid, SIGKILL);
    }
  }

  std::filesystem::path home() const { return dir_ / "home"; }

  static TestProcess::Options options(
      std::vector<std::string> args = {},
      std::map<std::string, std::optional<std::string>> environment = {},
      std::optional<uid_t> user = std::nullopt) {
    TestProcess::Options o;
    o.args = std::move(args);
    o.environment = std::move(environment);
    o.user = user;
    return o;
  }

  TestProcess start(const std::filesystem::path& program, TestProcess::Options options = {}) {
    std::string error;
    std::optional<TestProcess> p = TestProcess::start(program, options, &error);
    // gtest reports an exception out of a test body as that test's failure.
    if (!p) throw std::runtime_error("cannot start " + program.string() + ": " + error);
    return std::move(*p);
  }

  // The one process running `exe` below `parent`, once it is there.
  pid_t awaitChild(const std::filesystem::path& exe, pid_t parent) {
    std::vector<pid_t> found;
    bool there = waitUntil([&] {
      found = processesRunning(exe, parent);
      return !found.empty();
    });
    EXPECT_TRUE(there) << exe << " never started below " << parent;
    return found.empty() ? -1 : found.front();
  }

  std::vector<std::string> logLines() {
    Logger::shared().flush();
    std::istringstream in(readFile(dir_ / "state/Logs/Halvane.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      std::size_t end = line.find("] ");
      lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return lines;
  }

  // Live processes whose executable lies below `root`.
  static std::vector<pid_t> processesBelow(const std::string& root) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe.string().starts_with(root)) found.push_back(std::stoi(name));
    }
    return found;
  }

  static std::set<pid_t> pidsOf(const std::vector<MatchedProcess>& found) {
    std::set<pid_t> pids;
    for (const auto& p : found) pids.insert(p.pid);
    return pids;
  }

  // The members of `found` that are among `ours`: other stand-ins may run elsewhere.
  static std::set<pid_t> ofOurs(const std::vector<MatchedProcess>& found,
                                const std::set<pid_t>& ours) {
    std::set<pid_t> result;
    for (const auto& p : found) {
      if (ours.count(p.pid)) result.insert(p.pid);
    }
    return result;
  }

  static bool sortedAndUnique(const std::vector<MatchedProcess>& found) {
    for (std::size_t i = 1; i < found.size(); ++i) {
      if (found[i - 1].pid >= found[i].pid) return false;
    }
    return true;
  }

  TempDir dir_;
  StandInBundle bundle_;
  ScopedEnv env_;
  GuardConfig config_;
  ClaudeProcessManager manager_;
};

}  // namespace halvane::testing
