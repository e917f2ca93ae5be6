// The inspector in network namespaces of our own: real routes, real TUN devices (held
// open by a helper so that they run), veth pairs.

#include <gtest/gtest.h>

#include "netns.h"

namespace halvane::testing {
namespace {

using nlohmann::json;

class InspectorInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVANE_REQUIRE_ROOT();
    ns_ = std::make_unique<NetNamespace>();
    ASSERT_TRUE(ns_->ok()) << "cannot create namespace " << ns_->name();
  }

  void ip(const std::vector<std::string>& args) {
    RunResult result = ns_->ip(args);
    ASSERT_EQ(result.exitCode, 0) << "ip " << ::testing::PrintToString(args) << ": " << result.err;
  }

  json snapshot() {
    RunResult result =
        ns_->exec(HALVANE_NETWORK_PROBE, {"snapshot"}, isolatedProxyEnv(home_.path()));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return json::parse(result.out, nullptr, false);
  }

  // The kernel marks a link running a moment after it comes up; wait for it.
  json snapshotOnceUp() {
    json seen;
    eventually([&] {
      seen = snapshot();
      return seen.is_object() && seen["isPrimaryInterfaceUp"] == true;
    });
    return seen;
  }

  std::unique_ptr<ChildProcess> holdTun(const std::string& name) {
    auto holder =
        std::make_unique<ChildProcess>(toolPath("ip"), ns_->wrap(HALVANE_TUN_HOLDER, {name}));
    auto line = holder->readLine(std::chrono::seconds(5));
    EXPECT_EQ(line, "ready") << "the TUN holder did not start";
    return holder;
  }

  TempDir home_;
  std::unique_ptr<NetNamespace> ns_;
};

TEST_F(InspectorInNamespace, NoDefaultRoute) {
  json s = snapshot();
  EXPECT_EQ(s["primaryInterface"], nullptr);
  EXPECT_EQ(s["primaryRouter"], nullptr);
  EXPECT_EQ(s["primaryIPv4"], nullptr);
  EXPECT_EQ(s["isPrimaryInterfaceUp"], false);
  EXPECT_EQ(s["isPrimaryTunnel"], false);
  EXPECT_EQ(s["isFakeIPTunnel"], false);
  EXPECT_EQ(s["systemProxy"], nullptr);
  EXPECT_EQ(s["isSystemProxyReachable"], false);
}

TEST_F(InspectorInNamespace, RunningUtunWithFakeIPCarriesTheDefaultRoute) {
  auto holder = holdTun("utun3");
  ip({"addr", "add", "198.18.0.1/15", "dev", "utun3"});
  ip({"link", "set", "utun3", "up"});
  ip({"route", "add", "default", "dev", "utun3"});
  json s = snapshotOnceUp();
  EXPECT_EQ(s["primaryInterface"], "utun3");
  EXPECT_EQ(s["primaryRouter"], nullptr);
  EXPECT_EQ(s["primaryIPv4"], "198.18.0.1");
  EXPECT_EQ(s["isPrimaryInterfaceUp"], true);
  EXPECT_EQ(s["isPrimaryTunnel"], true);
  EXPECT_EQ(s["isFakeIPTunnel"], true);
}

TEST_F(InspectorInNamespace, TunNobodyHoldsIsUpButNotRunning) {
  ip({"tuntap", "add", "dev", "utun7", "mode", "tun"});
  ip({"addr", "add", "10.7.0.1/24", "dev", "utun7"});
  ip({"link", "set", "utun7", "up"});
  ip({"route", "add", "default", "dev", "utun7"});
  json s = snapshot();
  EXPECT_EQ(s["primaryInterface"], "utun7");
  EXPECT_EQ(s["primaryIPv4"], "10.7.0.1");
  EXPECT_EQ(s["isPrimaryInterfaceUp"], false);
  EXPECT_EQ(s["isPrimaryTunnel"], true);
  EXPECT_EQ(s["isFakeIPTunnel"], false);
}

TEST_F(InspectorInNamespace, VethWithFakeIPGatewayIsFakeIPButNoTunnel) {
  ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
  ip({"addr", "add", "192.168.77.2/24", "dev", "va"});
  ip({"link", "set", "va", "up"});
  ip({"link", "set", "vb", "up"});
  ip({"route", "add", "default", "via", "198.18.0.1", "dev", "va", "onlink"});
  json s = snapshotOnceUp();
  EXPECT_EQ(s["primaryInterface"], "va");
  EXPECT_EQ(s["primaryRouter"], "198.18.0.1");
  EXPECT_EQ(s["primaryIPv4"], "192.168.77.2");
  EXPECT_EQ(s["isPrimaryInterfaceUp"], true);
  EXPECT_EQ(s["isPrimaryTunnel"], false);
  EXPECT_EQ(s["isFakeIPTunnel"], true);
}

TEST_F(InspectorInNamespace, TunOfAnyNameIsATunnelAndTheLowestMetricWins) {
  ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
  ip({"addr", "add", "192.168.77.2/24", "dev", "va"});
  ip({"link", "set", "va", "up"});
  ip({"link", "set", "vb", "up"});
  ip({"route", "add", "default", "via", "192.168.77.1", "dev", "va", "metric", "200"});
  auto holder = holdTun("clash0");
  ip({"addr", "add", "172.19.0.1/30", "dev", "clash0"});
  ip({"link", "set", "clash0", "up"});
  ip({"route", "add", "default", "dev", "clash0", "metric", "50"});
  json s = snapshotOnceUp();
  EXPECT_EQ(s["primaryInterface"], "clash0");
  EXPECT_EQ(s["primaryRouter"], nullptr);
  EXPECT_EQ(s["primaryIPv4"], "172.19.0.1");
  EXPECT_EQ(s["isPrimaryTunnel"], true);
  EXPECT_EQ(s["isFakeIPTunnel"], false);

  // Once the tunnel's route goes, the veth route with its gateway is primary again.
  ip({"route", "del", "default", "dev", "clash0", "metric", "50"});
  s = snapshot();
  EXPECT_EQ(s["primaryInterface"], "va");
  EXPECT_EQ(s["primaryRouter"], "192.168.77.1");
  EXPECT_EQ(s["isPrimaryTunnel"], false);
}

TEST_F(InspectorInNamespace, TapDeviceIsNoTunnel) {
  ip({"tuntap", "add", "dev", "tap0", "mode", "tap"});
  ip({"link", "set", "tap0", "up"});
  ip({"route", "add", "default", "dev", "tap0"});
  json s = snapshot();
  EXPECT_EQ(s["primaryInterface"], "tap0");
  EXPECT_EQ(s["isPrimaryTunnel"], false);
}

}  // namespace
}  // namespace halvane::testing
