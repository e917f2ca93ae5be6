#include "config/guard_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "config/logger.h"
#include "support/test_support.h"

namespace halvane {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A temporary home: the standard directories point into it and HALVANE_CONFIG is unset.
class ConfigHome : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
    env_.set("XDG_STATE_HOME", (home_ / "state").string());
    env_.unset("HALVANE_CONFIG");
  }
  std::filesystem::path standardFile() const {
    return home_ / "config" / "Halvane" / "config.json";
  }
  std::string logText() {
    Logger::shared().flush();
    return testing::readFile(home_ / "state" / "Logs" / "Halvane.log");
  }

  TempDir home_;
  ScopedEnv env_;
};

GuardConfig with(void (*change)(GuardConfig&)) {
  GuardConfig c;
  change(c);
  return c;
}

TEST(GuardConfigTest, DefaultsAndPolicyModes) {
  GuardConfig c;
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.policyMode, PolicyMode::tunRequired);
  EXPECT_EQ(c.pollIntervalSeconds, 1.0);
  EXPECT_EQ(c.egressCheckIntervalSeconds, 30.0);
  EXPECT_EQ(c.blockedCountries,
            (std::vector<std::string>{"CN", "HK", "MO", "RU", "BY", "KP", "IR", "SY", "CU"}));
  EXPECT_FALSE(c.blockOnEgressError);
  EXPECT_EQ(c.freezeGraceSeconds, 5);
  EXPECT_FALSE(c.guardClaudeCLI);
  EXPECT_EQ(c.claudeAppPath, "/Applications/Claude.app");

  EXPECT_EQ(rawValue(PolicyMode::tunAndProxy), "tun_and_proxy");
  EXPECT_EQ(policyModeFromRawValue("tun_or_proxy"), PolicyMode::tunOrProxy);
  EXPECT_EQ(policyModeFromRawValue("TUN_REQUIRED"), std::nullopt);
  EXPECT_EQ(displayName(PolicyMode::tunRequired), "严格 TUN 模式（推荐，防子进程绕过）");
  EXPECT_EQ(allPolicyModes.front(), PolicyMode::tunRequired);
}

TEST(GuardConfigTest, EncodeIsCanonicalAndRoundTrips) {
  GuardConfig c = with([](GuardConfig& c) {
    c.policyMode = PolicyMode::tunOrProxy;
    c.blockedCountries = {};
    c.pollIntervalSeconds = 0.25;
    c.claudeAppPath = "/opt/Claude \"x\".app";
  });
  std::string text = c.encode();
  EXPECT_EQ(GuardConfig::decode(text), c);

  auto j = nlohmann::json::parse(text);
  ASSERT_EQ(j.size(), 14u);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // One key per line, indented, and the keys appear in sorted order in the text itself.
  EXPECT_NE(text.find("{\n  \"autoRelaunchSafely\": true,\n"), std::string::npos) << text;
  EXPECT_LT(text.find("\"blockOnEgressError\""), text.find("\"blockedCountries\""));
  EXPECT_EQ(text.back(), '\n');
}

struct DecodeCase {
  const char* name;
  const char* text;
  std::optional<GuardConfig> expected;  // absent: the whole file is unreadable
};

TEST(GuardConfigTest, DecodeTable) {
  const DecodeCase cases[] = {
      {"only policy", R"({"policyMode": "tun_or_proxy"})",
       with([](GuardConfig& c) { c.policyMode = PolicyMode::tunOrProxy; })},
      {"empty object", "{}", GuardConfig()},
      {"null is missing", R"({"enabled": null, "claudeAppPath": null})", GuardConfig()},
      {"explicit false", R"({"enabled": false})", with([](GuardConfig& c) { c.enabled = false; })},
      {"empty country list", R"({"blockedCountries": []})",
       with([](GuardConfig& c) { c.blockedCountries = {}; })},
      {"zero and negative poll",
       R"({"pollIntervalSeconds": 0, "egressCheckIntervalSeconds": -3.5})",
       with([](GuardConfig& c) {
         c.pollIntervalSeconds = 0;
         c.egressCheckIntervalSeconds = -3.5;
       })},
      {"integral float grace", R"({"freezeGraceSeconds": 7.0})",
       with([](GuardConfig& c) { c.freezeGraceSeconds = 7; })},
      {"negative grace", R"({"freezeGraceSeconds": -1})",
       with([](GuardConfig& c) { c.freezeGraceSeconds = -1; })},
      {"unknown key dropped", R"({"colour": "blue", "guardClaudeCLI": true})",
       with([](GuardConfig& c) { c.guardClaudeCLI = true; })},
      {"empty path kept", R"({"claudeAppPath": ""})",
       with([](GuardConfig& c) { c.claudeAppPath = ""; })},
      {"wrong case policy", R"({"policyMode": "TUN_REQUIRED"})", std::nullopt},
      {"unknown policy", R"({"policyMode": "tun"})", std::nullopt},
      {"grace as string", R"({"freezeGraceSeconds": "5"})", std::nullopt},
      {"fractional grace", R"({"freezeGraceSeconds": 5.5})", std::nullopt},
      {"grace beyond 64 bits", R"({"freezeGraceSeconds": 9223372036854775808})", std::nullopt},
      {"bool as number", R"({"enabled": 1})", std::nullopt},
      {"number as bool", R"({"pollIntervalSeconds": true})", std::nullopt},
      {"country not a string", R"({"blockedCountries": ["CN", 7]})", std::nullopt},
      {"countries not a list", R"({"blockedCountries": "CN"})", std::nullopt},
      {"path not a string", R"({"claudeAppPath": 3})", std::nullopt},
      {"array", "[1, 2]", std::nullopt},
      {"garbage", "not json at all", std::nullopt},
      {"empty text", "", std::nullopt},
      {"truncated", R"({"enabled": true)", std::nullopt},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(GuardConfig::decode(c.text), c.expected) << c.name;
  }
}

struct LoadCase {
  const char* name;
  std::optional<std::string> content;  // absent: no file
  GuardConfig expected;
};

TEST_F(ConfigHome, LoadTableAlwaysWritesCanonicalFileBack) {
  const LoadCase cases[] = {
      {"no file", std::nullopt, GuardConfig()},
      {"one key", R"({"policyMode": "tun_or_proxy"})",
       with([](GuardConfig& c) { c.policyMode = PolicyMode::tunOrProxy; })},
      {"extra key", R"({"extra": 1, "playSoundOnKill": false})",
       with([](GuardConfig& c) { c.playSoundOnKill = false; })},
      {"null", R"({"enabled": null})", GuardConfig()},
      {"wrong type", R"({"freezeGraceSeconds": "5", "enabled": false})", GuardConfig()},
      {"garbage", "\x01\x02garbage", GuardConfig()},
      {"empty", "", GuardConfig()},
  };
  for (const LoadCase& c : cases) {
    std::filesystem::remove_all(home_ / "config");
    if (c.content) {
      std::filesystem::create_directories(standardFile().parent_path());
      testing::writeFile(standardFile(), *c.content);
    }
    EXPECT_EQ(GuardConfig::load(), c.expected) << c.name;
    EXPECT_EQ(testing::readFile(standardFile()), c.expected.encode()) << c.name;
  }
  EXPECT_EQ(logText(), "");  // loading writes no log line of its own
}

TEST_F(ConfigHome, OverrideFileIsUsedAndStandardDirectoryStillCreated) {
  std::filesystem::path custom = home_ / "elsewhere.json";
  testing::writeFile(custom, R"({"requireSafeLaunch": false})");
  env_.set("HALVANE_CONFIG", custom.string());
  EXPECT_EQ(GuardConfig::configFileURL(), custom);
  EXPECT_FALSE(GuardConfig::load().requireSafeLaunch);
  EXPECT_EQ(testing::readFile(custom),
            with([](GuardConfig& c) { c.requireSafeLaunch = false; }).encode());
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "config" / "Halvane"));
  EXPECT_FALSE(std::filesystem::exists(standardFile()));

  env_.set("HALVANE_CONFIG", "");
  EXPECT_EQ(GuardConfig::configFileURL(), standardFile());
  EXPECT_EQ(GuardConfig::logFileURL(), home_ / "state" / "Logs" / "Halvane.log");
}

TEST_F(ConfigHome, FailedSavesAreLoggedAndLeaveNoDebris) {
  // A file in a directory that does not exist: not created, one log line.
  env_.set("HALVANE_CONFIG", (home_ / "missing" / "config.json").string());
  EXPECT_EQ(GuardConfig::load(), GuardConfig());
  EXPECT_FALSE(std::filesystem::exists(home_ / "missing"));

  // A directory where the file should be: read as unreadable, the save fails, the
  // directory and what it holds are left alone.
  std::filesystem::create_directories(home_ / "adir" / "keep");
  env_.set("HALVANE_CONFIG", (home_ / "adir").string());
  EXPECT_EQ(GuardConfig::load(), GuardConfig());
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "adir" / "keep"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.path()),
                          std::filesystem::directory_iterator()),
            3);  // config, state, adir: no temporary file was left behind

  std::string log = logText();
  EXPECT_NE(
      log.find("] Failed to save config: could not write " +
               (home_ / "missing" / "config.json").string() + ": No such file or directory\n"),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find("] Failed to save config: could not write " + (home_ / "adir").string() + ": "),
      std::string::npos)
      << log;
}

TEST_F(ConfigHome, FailedDirectoryCreationStopsBeforeWriting) {
  if (testing::runningAsRoot()) {
    // Root ignores permission bits; a file in the way blocks the directory instead.
    testing::writeFile(home_ / "config", "in the way");
  } else {
    std::filesystem::create_directories(home_ / "config");
    chmod((home_ / "config").c_str(), 0500);
  }
  std::filesystem::path custom = home_ / "custom.json";
  env_.set("HALVANE_CONFIG", custom.string());
  GuardConfig().save();
  EXPECT_FALSE(std::filesystem::exists(custom));
  EXPECT_NE(logText().find("Failed to save config: could not create the directory"),
            std::string::npos);
}

}  // namespace
}  // namespace halvane
