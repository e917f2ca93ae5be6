// The system proxy as the store reads it: GNOME's settings through GSettings (keyfile
// backend in a temporary configuration home) and the environment where the schema is
// missing. Each read runs in a fresh helper process, since GLib settles its settings
// backend and directories once per process.

#include <filesystem>

#include <gtest/gtest.h>

#include "netns.h"
#include "platform/linux/gsettings_proxy.h"

namespace halvane::testing {
namespace {

using nlohmann::json;

class ProxySettings : public ::testing::Test {
 protected:
  void writeKeyfile(const std::string& content) {
    std::filesystem::create_directories(home_.path() / "glib-2.0" / "settings");
    writeFile(home_.path() / "glib-2.0" / "settings" / "keyfile", content);
  }

  json probe(const std::string& mode, Env env) {
    RunResult result = run(HALVANE_NETWORK_PROBE, {mode}, env);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return json::parse(result.out, nullptr, false);
  }

  Env gnomeEnv() { return isolatedProxyEnv(home_.path()); }

  // No schema anywhere GLib looks, so the store falls back to the proxy variables.
  Env schemaLessEnv(Env extra) {
    Env env = isolatedProxyEnv(home_.path());
    env["XDG_DATA_DIRS"] = (home_.path() / "empty-data").string();
    env["XDG_DATA_HOME"] = (home_.path() / "empty-data").string();
    env["GSETTINGS_SCHEMA_DIR"] = std::nullopt;
    for (auto& [name, value] : extra) env[name] = value;
    return env;
  }

  TempDir home_;
};

TEST_F(ProxySettings, ManualGnomeProxiesMapOntoTheStoreAndHttpsWins) {
  LoopbackPort https;
  writeKeyfile("[system/proxy]\nmode='manual'\n\n[system/proxy/https]\nhost='127.0.0.1'\nport=" +
               std::to_string(https.port()) +
               "\n\n[system/proxy/socks]\nhost='127.0.0.1'\nport=1081\n");
  json store = probe("store", gnomeEnv());
  EXPECT_EQ(store["proxies"], json({{"HTTPSEnable", 1},
                                    {"HTTPSProxy", "127.0.0.1"},
                                    {"HTTPSPort", https.port()},
                                    {"SOCKSEnable", 1},
                                    {"SOCKSProxy", "127.0.0.1"},
                                    {"SOCKSPort", 1081}}));

  json s = probe("snapshot", gnomeEnv());
  EXPECT_EQ(s["systemProxy"],
            json({{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", https.port()}}));
  EXPECT_EQ(s["isSystemProxyReachable"], true);
}

TEST_F(ProxySettings, GnomeSocksAloneIsChosenAndProbed) {
  LoopbackPort socks;
  // GNOME's https port defaults to 0: an HTTPS entry without a host or port is incomplete.
  writeKeyfile("[system/proxy]\nmode='manual'\n\n[system/proxy/socks]\nhost='127.0.0.1'\nport=" +
               std::to_string(socks.port()) + "\n");
  json s = probe("snapshot", gnomeEnv());
  EXPECT_EQ(s["systemProxy"],
            json({{"scheme", "socks5"}, {"host", "127.0.0.1"}, {"port", socks.port()}}));
  EXPECT_EQ(s["isSystemProxyReachable"], true);
}

TEST_F(ProxySettings, GnomeModesOtherThanManualMeanNoProxy) {
  for (const char* mode : {"none", "auto"}) {
    writeKeyfile(std::string("[system/proxy]\nmode='") + mode +
                 "'\n\n[system/proxy/https]\nhost='127.0.0.1'\nport=3128\n");
    json s = probe("snapshot", gnomeEnv());
    EXPECT_EQ(s["systemProxy"], nullptr) << mode;
    EXPECT_EQ(s["isSystemProxyReachable"], false) << mode;
  }
}

TEST_F(ProxySettings, WithTheSchemaInstalledTheEnvironmentIsIgnored) {
  Env env = gnomeEnv();
  env["https_proxy"] = "http://127.0.0.1:3128";
  json s = probe("snapshot", env);
  EXPECT_EQ(s["systemProxy"], nullptr);
}

TEST_F(ProxySettings, WithoutTheSchemaTheEnvironmentStandsIn) {
  LoopbackPort listener;
  const std::string port = std::to_string(listener.port());
  struct Case {
    Env env;
    json proxy;
  };
  const std::vector<Case> cases = {
      {{{"https_proxy", "http://127.0.0.1:" + port}},
       {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", listener.port()}}},
      {{{"HTTPS_PROXY", "127.0.0.1:" + port}},
       {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", listener.port()}}},
      // Lower case first, as curl reads them.
      {{{"https_proxy", "http://127.0.0.1:" + port}, {"HTTPS_PROXY", "http://10.1.1.1:1"}},
       {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", listener.port()}}},
      {{{"all_proxy", "socks5://user:secret@127.0.0.1:" + port}},
       {{"scheme", "socks5"}, {"host", "127.0.0.1"}, {"port", listener.port()}}},
      {{{"ALL_PROXY", "socks5h://127.0.0.1:" + port + "/"}},
       {{"scheme", "socks5"}, {"host", "127.0.0.1"}, {"port", listener.port()}}},
      // An HTTP proxy in all_proxy, or a SOCKS one in https_proxy, is not what these keys mean.
      {{{"all_proxy", "http://127.0.0.1:" + port}}, nullptr},
      {{{"https_proxy", "socks5://127.0.0.1:" + port}}, nullptr},
      {{{"https_proxy", ""}, {"all_proxy", "socks5://127.0.0.1:" + port}},
       {{"scheme", "socks5"}, {"host", "127.0.0.1"}, {"port", listener.port()}}},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    json s = probe("snapshot", schemaLessEnv(c.env));
    EXPECT_EQ(s["systemProxy"], c.proxy) << ::testing::PrintToString(c.env);
    EXPECT_EQ(s["isSystemProxyReachable"], !c.proxy.is_null()) << ::testing::PrintToString(c.env);
  }
}

TEST(ProxyURL, Parsing) {
  using linux_proxy::parseProxyURL;
  struct Case {
    std::string text;
    std::optional<std::tuple<std::string, std::string, std::int64_t>> expected;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", {{"http", "127.0.0.1", 8080}}},
      {"HTTP://Proxy.Lan:3128/", {{"http", "Proxy.Lan", 3128}}},
      {"proxy.lan:3128", {{"", "proxy.lan", 3128}}},
      {"socks5://u:p@[::1]:1080", {{"socks5", "::1", 1080}}},
      {"socks5h://[::1]", {{"socks5h", "::1", 1080}}},
      {"http://proxy.lan", {{"http", "proxy.lan", 1080}}},
      {"http://a:b@c@proxy.lan:81", {{"http", "proxy.lan", 81}}},
      {"http://:8080", std::nullopt},
      {"http://proxy.lan:", std::nullopt},
      {"http://proxy.lan:0", std::nullopt},
      {"http://proxy.lan:65536", std::nullopt},
      {"http://proxy.lan:80a", std::nullopt},
      {"http://[::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto url = parseProxyURL(c.text);
    if (!c.expected) {
      EXPECT_FALSE(url) << c.text;
      continue;
    }
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme, std::get<0>(*c.expected)) << c.text;
    EXPECT_EQ(url->host, std::get<1>(*c.expected)) << c.text;
    EXPECT_EQ(url->port, std::get<2>(*c.expected)) << c.text;
  }
}

}  // namespace
}  // namespace halvane::testing
