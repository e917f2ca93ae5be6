// The built executable, run as a user would, inside a temporary home.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/dispatch.h"
#include "config/guard_config.h"
#include "support/test_support.h"

namespace halvane {
namespace {

using testing::RunResult;
using testing::TempDir;

class BinaryTest : public ::testing::Test {
 protected:
  RunResult halvane(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> extra = {}) {
    std::map<std::string, std::optional<std::string>> env{
        {"HOME", home_.path().string()},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"XDG_STATE_HOME", std::nullopt},
        {"HALVANE_CONFIG", std::nullopt},
    };
    for (auto& [k, v] : extra) env[k] = v;
    return testing::run(testing::halvaneBinary(), args, env);
  }
  std::filesystem::path configFile() const { return home_ / ".config/Halvane/config.json"; }
  std::filesystem::path logFile() const { return home_ / ".local/state/Logs/Halvane.log"; }
  std::string expectedUsage() const {
    testing::ScopedEnv env;
    env.set("HOME", home_.path().string());
    env.unset("XDG_CONFIG_HOME");
    env.unset("XDG_STATE_HOME");
    env.unset("HALVANE_CONFIG");
    return usageText();
  }

  TempDir home_;
};

TEST_F(BinaryTest, HelpPrintsUsageAndLeavesCanonicalConfig) {
  for (const char* arg : {"--help", "-h"}) {
    RunResult r = halvane({arg});
    EXPECT_EQ(r.exitCode, 0) << arg;
    EXPECT_EQ(r.out, expectedUsage()) << arg;
    EXPECT_EQ(r.err, "") << arg;
  }
  EXPECT_NE(expectedUsage().find("配置文件: " + configFile().string() + "\n"), std::string::npos);
  EXPECT_NE(expectedUsage().find("日志文件: " + logFile().string() + "\n"), std::string::npos);
  EXPECT_EQ(testing::readFile(configFile()), GuardConfig().encode());
}

TEST_F(BinaryTest, UnrecognisedArgumentsExitTwoWithUsage) {
  for (const char* arg : {"--HELP", "help", "-help", "--Check"}) {
    std::filesystem::remove_all(home_ / ".config");
    RunResult r = halvane({arg, "--help"});
    EXPECT_EQ(r.exitCode, 2) << arg;
    EXPECT_EQ(r.err, std::string("未知参数: ") + arg + "\n");
    EXPECT_EQ(r.out, expectedUsage()) << arg;
    // Even a rejected invocation normalises the configuration.
    EXPECT_EQ(nlohmann::json::parse(testing::readFile(configFile())).size(), 14u) << arg;
  }
}

TEST_F(BinaryTest, ExistingConfigIsNormalisedAndGarbageReplaced) {
  std::filesystem::create_directories(configFile().parent_path());
  testing::writeFile(configFile(), R"({"policyMode":"tun_or_proxy","stale":true})");
  ASSERT_EQ(halvane({"--help"}).exitCode, 0);
  GuardConfig expected;
  expected.policyMode = PolicyMode::tunOrProxy;
  EXPECT_EQ(testing::readFile(configFile()), expected.encode());

  testing::writeFile(configFile(), "{{{{");
  ASSERT_EQ(halvane({"--help"}).exitCode, 0);
  EXPECT_EQ(testing::readFile(configFile()), GuardConfig().encode());
}

TEST_F(BinaryTest, ConfigOverrideInMissingDirectoryIsLoggedAndHarmless) {
  std::string missing = (home_ / "nowhere" / "config.json").string();
  RunResult r = halvane({"--help"}, {{"HALVANE_CONFIG", missing}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("配置文件: " + missing + "\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home_ / "nowhere"));
  EXPECT_TRUE(std::filesystem::is_directory(configFile().parent_path()));
  std::string log = testing::readFile(logFile());
  EXPECT_NE(log.find("] Failed to save config: could not write " + missing), std::string::npos)
      << log;
}

TEST_F(BinaryTest, UnwritableLogDirectoryNeverBlocksTheProgram) {
  // The state directory is a file: no log can be written, the program still answers.
  std::filesystem::create_directories(home_ / ".local");
  testing::writeFile(home_ / ".local" / "state", "");
  RunResult r = halvane({"--help"}, {{"HALVANE_CONFIG", (home_ / "nowhere/c.json").string()}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace halvane
