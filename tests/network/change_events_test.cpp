// The change source against the real system: routes and addresses in a namespace of our
// own, GSettings' keyfile backend written by the gsettings tool, and a resolver file in a
// temporary directory. The helper prints one line per callback.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "netns.h"

namespace halvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kIPv4 = "State:/Network/Global/IPv4";
constexpr const char* kProxies = "State:/Network/Global/Proxies";
constexpr const char* kDNS = "State:/Network/Global/DNS";

class ChangeEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVANE_REQUIRE_ROOT();
    ns_ = std::make_unique<NetNamespace>();
    ASSERT_TRUE(ns_->ok());
    resolver_ = home_.path() / "etc" / "resolv.conf";
    std::filesystem::create_directories(resolver_.parent_path());
    writeFile(resolver_, "nameserver 127.0.0.53\n");
    ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
    ip({"addr", "add", "192.168.77.2/24", "dev", "va"});
    ip({"link", "set", "va", "up"});
    ip({"link", "set", "vb", "up"});

    watcher_ = std::make_unique<ChildProcess>(
        toolPath("ip"), ns_->wrap(HALVANE_NETWORK_PROBE, {"watch", resolver_.string()}), env());
    auto ready = watcher_->readLine(10s);
    ASSERT_TRUE(ready) << "the watcher did not start";
    ASSERT_EQ(json::parse(*ready, nullptr, false)["ready"], true) << *ready;
  }

  Env env() { return isolatedProxyEnv(home_.path()); }

  void ip(const std::vector<std::string>& args) {
    RunResult result = ns_->ip(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }

  // Reads callbacks until one from `source` names `key`; returns that callback's keys.
  std::optional<std::vector<std::string>> waitFor(const std::string& key,
                                                  const std::string& source = "main") {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = watcher_->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      json message = json::parse(*line, nullptr, false);
      seen_.push_back(message);
      if (message.value("source", "") != source) continue;
      auto keys = message.value("keys", std::vector<std::string>{});
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) return keys;
    }
    return std::nullopt;
  }

  TempDir home_;
  std::filesystem::path resolver_;
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<ChildProcess> watcher_;
  std::vector<json> seen_;
};

TEST_F(ChangeEvents, AddingAndRemovingTheDefaultRoute) {
  ip({"route", "add", "default", "via", "192.168.77.1", "dev", "va"});
  auto added = waitFor(kIPv4);
  ASSERT_TRUE(added) << "no callback for the new default route";
  // Each key once per callback.
  EXPECT_EQ(std::count(added->begin(), added->end(), kIPv4), 1);

  ip({"route", "del", "default", "via", "192.168.77.1", "dev", "va"});
  EXPECT_TRUE(waitFor(kIPv4)) << "no callback for the removed default route";
}

TEST_F(ChangeEvents, PolicyRulesAndOtherTablesMoveTheDefaultRoute) {
  ip({"route", "add", "default", "via", "192.168.77.1", "dev", "va"});
  ASSERT_TRUE(waitFor(kIPv4));
  ip({"tuntap", "add", "dev", "tun9", "mode", "tun"});
  ip({"addr", "add", "172.19.0.1/30", "dev", "tun9"});
  ip({"link", "set", "tun9", "up"});
  ip({"route", "add", "default", "dev", "tun9", "table", "2022"});
  // The tunnel's table is not used yet; once a rule selects it, it carries the traffic.
  ip({"rule", "add", "pref", "9000", "lookup", "2022"});
  EXPECT_TRUE(waitFor(kIPv4)) << "no callback for the rule that selects the tunnel's table";

  ip({"rule", "del", "pref", "9000", "lookup", "2022"});
  EXPECT_TRUE(waitFor(kIPv4)) << "no callback for the rule's removal";

  ip({"rule", "add", "pref", "9000", "lookup", "2022"});
  ASSERT_TRUE(waitFor(kIPv4));
  ip({"route", "del", "default", "dev", "tun9", "table", "2022"});
  EXPECT_TRUE(waitFor(kIPv4)) << "no callback for the route leaving the selected table";

  ip({"rule", "add", "pref", "100", "prohibit"});
  EXPECT_TRUE(waitFor(kIPv4)) << "no callback for a kill switch";
}

TEST_F(ChangeEvents, AddressesAndLinksAreReportedPerInterface) {
  ip({"addr", "add", "192.168.78.2/24", "dev", "va"});
  EXPECT_TRUE(waitFor("State:/Network/Interface/va/IPv4"));
  ip({"link", "set", "vb", "down"});  // va loses its carrier
  EXPECT_TRUE(waitFor("State:/Network/Interface/va/IPv4"));
}

TEST_F(ChangeEvents, AVanishingDeviceTakesItsDefaultRouteAlong) {
  ip({"route", "add", "default", "via", "192.168.77.1", "dev", "va"});
  ASSERT_TRUE(waitFor(kIPv4));
  ip({"link", "del", "va"});
  auto keys = waitFor(kIPv4);
  ASSERT_TRUE(keys);
  // One change of the kernel's, several keys: they come in the same callback.
  EXPECT_NE(std::find(keys->begin(), keys->end(), "State:/Network/Interface/va/IPv4"), keys->end())
      << ::testing::PrintToString(*keys);
}

TEST_F(ChangeEvents, ChangingTheProxySetting) {
  RunResult set =
      run(toolPath("gsettings"), {"set", "org.gnome.system.proxy", "mode", "manual"}, env());
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_TRUE(waitFor(kProxies)) << "no callback for the proxy mode";
  set = run(toolPath("gsettings"), {"set", "org.gnome.system.proxy.socks", "port", "1080"}, env());
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_TRUE(waitFor(kProxies)) << "no callback for the SOCKS port";
}

TEST_F(ChangeEvents, RewritingAndReplacingTheResolverFile) {
  writeFile(resolver_, "nameserver 127.0.0.54\n");
  EXPECT_TRUE(waitFor(kDNS)) << "no callback for a rewrite in place";

  auto replacement = resolver_.parent_path() / "resolv.conf.new";
  writeFile(replacement, "nameserver 127.0.0.55\n");
  std::filesystem::rename(replacement, resolver_);
  EXPECT_TRUE(waitFor(kDNS)) << "no callback for a replacement by rename";

  // Other files in the directory are not the resolver's business.
  seen_.clear();
  writeFile(resolver_.parent_path() / "hosts", "127.0.0.1 localhost\n");
  ip({"route", "add", "default", "via", "192.168.77.1", "dev", "va"});
  ASSERT_TRUE(waitFor(kIPv4));
  for (const json& message : seen_) {
    auto keys = message.value("keys", std::vector<std::string>{});
    EXPECT_EQ(std::count(keys.begin(), keys.end(), kDNS), 0) << message.dump();
  }
}

TEST_F(ChangeEvents, ResolverBehindASymbolicLink) {
  // As with systemd-resolved: /etc/resolv.conf links to a file elsewhere that is replaced.
  auto real = home_.path() / "run" / "stub-resolv.conf";
  std::filesystem::create_directories(real.parent_path());
  writeFile(real, "nameserver 127.0.0.53\n");
  std::filesystem::remove(resolver_);
  std::filesystem::create_symlink(real, resolver_);
  ASSERT_TRUE(waitFor(kDNS));  // the link replaced the file

  auto replacement = real.parent_path() / "stub-resolv.conf.tmp";
  writeFile(replacement, "nameserver 127.0.0.99\n");
  std::filesystem::rename(replacement, real);
  EXPECT_TRUE(waitFor(kDNS)) << "no callback for a change behind the link";
}

TEST_F(ChangeEvents, NothingIsDeliveredAfterStop) {
  watcher_->writeLine("stop");
  bool stopped = false;
  for (int i = 0; i < 20 && !stopped; ++i) {
    auto line = watcher_->readLine(10s);
    ASSERT_TRUE(line);
    stopped = json::parse(*line, nullptr, false)["stopped"] == true;
  }
  ASSERT_TRUE(stopped);
  seen_.clear();

  ip({"route", "add", "default", "via", "192.168.77.1", "dev", "va"});
  writeFile(resolver_, "nameserver 127.0.0.54\n");
  // A second source started after the stop sees both changes; by then the first would
  // have reported them too.
  // (They may come in one callback or two.)
  auto first = waitFor(kIPv4, "control");
  ASSERT_TRUE(first);
  if (std::find(first->begin(), first->end(), kDNS) == first->end()) {
    ASSERT_TRUE(waitFor(kDNS, "control"));
  }
  watcher_->writeLine("quit");
  for (;;) {
    auto line = watcher_->readLine(10s);
    ASSERT_TRUE(line);
    json message = json::parse(*line, nullptr, false);
    seen_.push_back(message);
    if (message["bye"] == true) break;
  }
  for (const json& message : seen_) {
    EXPECT_NE(message.value("source", ""), "main") << "delivered after stop: " << message.dump();
  }
}

}  // namespace
}  // namespace halvane::testing
