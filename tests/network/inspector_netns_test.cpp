// The inspector in network namespaces of our own: real routes, real TUN devices (held
// open by a helper so that they run), veth pairs.

#include <gtest/gtest.h>
#include <unistd.h>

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

// A physical-looking veth carries the main table's default route, with a gateway; a
// running TUN waits beside it. Which one carries outside traffic is for the routes and
// policy rules each case adds, as TUN clients do (sing-box and clash-meta with
// auto_route, wg-quick, OpenVPN).
class PolicyRoutedTunnel : public InspectorInNamespace {
 protected:
  void SetUp() override {
    InspectorInNamespace::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
    ip({"addr", "add", "192.168.77.2/24", "dev", "va"});
    ip({"link", "set", "va", "up"});
    ip({"link", "set", "vb", "up"});
    ip({"route", "add", "default", "via", "192.168.77.1", "dev", "va"});
    holder_ = holdTun("tun9");
    ip({"addr", "add", "172.19.0.1/30", "dev", "tun9"});
    ip({"link", "set", "tun9", "up"});
  }

  void expectTunnel(const json& s) {
    EXPECT_EQ(s["primaryInterface"], "tun9") << s.dump();
    EXPECT_EQ(s["primaryRouter"], nullptr);
    EXPECT_EQ(s["primaryIPv4"], "172.19.0.1");
    EXPECT_EQ(s["isPrimaryInterfaceUp"], true);
    EXPECT_EQ(s["isPrimaryTunnel"], true);
  }

  void expectVeth(const json& s) {
    EXPECT_EQ(s["primaryInterface"], "va") << s.dump();
    EXPECT_EQ(s["primaryRouter"], "192.168.77.1");
    EXPECT_EQ(s["isPrimaryTunnel"], false);
  }

  std::unique_ptr<ChildProcess> holder_;
};

TEST_F(PolicyRoutedTunnel, ARuleSelectedTableCarriesTheTrafficUntilTheRuleGoes) {
  ip({"route", "add", "default", "dev", "tun9", "table", "2022"});
  ip({"rule", "add", "pref", "9000", "lookup", "2022"});
  json s = snapshotOnceUp();
  expectTunnel(s);
  EXPECT_EQ(s["isFakeIPTunnel"], false);

  ip({"rule", "del", "pref", "9000", "lookup", "2022"});
  expectVeth(snapshot());
}

enum class Carrier { tunnel, veth, nothing };

struct RoutingCase {
  std::string name;
  std::vector<std::vector<std::string>> commands;  // "{uid}" stands for our user id
  Carrier carrier;
};

class PolicyRouting : public PolicyRoutedTunnel,
                      public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(PolicyRouting, TheKernelsChoiceIsThePrimaryRoute) {
  const std::string uid = std::to_string(geteuid());
  const std::string otherUid = std::to_string(geteuid() + 1);
  for (std::vector<std::string> command : GetParam().commands) {
    for (std::string& word : command) {
      if (word == "{uid}") word = uid + "-" + uid;
      if (word == "{other-uid}") word = otherUid + "-" + otherUid;
    }
    ip(command);
  }
  switch (GetParam().carrier) {
    case Carrier::tunnel:
      expectTunnel(snapshotOnceUp());
      break;
    case Carrier::veth:
      expectVeth(snapshotOnceUp());
      break;
    case Carrier::nothing: {
      json s = snapshot();
      EXPECT_EQ(s["primaryInterface"], nullptr) << s.dump();
      EXPECT_EQ(s["primaryRouter"], nullptr);
      EXPECT_EQ(s["isPrimaryInterfaceUp"], false);
      EXPECT_EQ(s["isPrimaryTunnel"], false);
      break;
    }
  }
}

const std::vector<std::string> kTunDefaultIn2022 = {"route", "add",   "default", "dev",
                                                    "tun9",  "table", "2022"};

INSTANTIATE_TEST_SUITE_P(
    Rules, PolicyRouting,
    ::testing::Values(
        // wg-quick: the main table without its default routes first, then the tunnel's
        // table for everything not marked by the tunnel itself.
        RoutingCase{
            "WireGuardStyle",
            {{"route", "add", "default", "dev", "tun9", "table", "51820"},
             {"rule", "add", "pref", "32764", "lookup", "main", "suppress_prefixlength", "0"},
             {"rule", "add", "pref", "32765", "not", "fwmark", "51820", "lookup", "51820"}},
            Carrier::tunnel},
        RoutingCase{"OurUsersTraffic",
                    {kTunDefaultIn2022, {"rule", "add", "uidrange", "{uid}", "lookup", "2022"}},
                    Carrier::tunnel},
        RoutingCase{
            "AnotherUsersTraffic",
            {kTunDefaultIn2022, {"rule", "add", "uidrange", "{other-uid}", "lookup", "2022"}},
            Carrier::veth},
        RoutingCase{"HttpsOnly",
                    {kTunDefaultIn2022,
                     {"rule", "add", "ipproto", "tcp", "dport", "443", "lookup", "2022"}},
                    Carrier::tunnel},
        RoutingCase{"UdpOnly",
                    {kTunDefaultIn2022, {"rule", "add", "ipproto", "udp", "lookup", "2022"}},
                    Carrier::veth},
        // Only the second lookup, from the source address the first one chose, meets
        // this rule; connect() routes by that one.
        RoutingCase{"BySourceAddress",
                    {kTunDefaultIn2022, {"rule", "add", "from", "192.168.77.2", "lookup", "2022"}},
                    Carrier::tunnel},
        // OpenVPN's redirect-gateway def1: two halves in the main table beat its default.
        RoutingCase{"HalvesInTheMainTable",
                    {{"route", "add", "0.0.0.0/1", "dev", "tun9"},
                     {"route", "add", "128.0.0.0/1", "dev", "tun9"}},
                    Carrier::tunnel},
        // A tunnel that lets Claude's service go direct does not carry Claude's traffic.
        RoutingCase{"TunnelExcludingClaudesService",
                    {kTunDefaultIn2022,
                     {"route", "add", "throw", "160.79.104.0/23", "table", "2022"},
                     {"rule", "add", "pref", "9000", "lookup", "2022"}},
                    Carrier::veth},
        // Kill switches and dead ends: the kernel would send the traffic nowhere.
        RoutingCase{"ProhibitRuleAboveTheTunnel",
                    {kTunDefaultIn2022,
                     {"rule", "add", "pref", "9000", "lookup", "2022"},
                     {"rule", "add", "pref", "100", "prohibit"}},
                    Carrier::nothing},
        RoutingCase{
            "BlackholeRule", {{"rule", "add", "pref", "100", "blackhole"}}, Carrier::nothing},
        RoutingCase{"UnreachableRouteInTheSelectedTable",
                    {{"route", "add", "unreachable", "default", "table", "2022"},
                     {"rule", "add", "pref", "9000", "lookup", "2022"}},
                    Carrier::nothing},
        RoutingCase{"LocalCatchAll",
                    {{"route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100"},
                     {"rule", "add", "pref", "100", "lookup", "100"}},
                    Carrier::nothing},
        RoutingCase{"DefaultIntoLoopback",
                    {{"route", "add", "default", "dev", "lo", "table", "100"},
                     {"rule", "add", "pref", "100", "lookup", "100"}},
                    Carrier::nothing}),
    [](const ::testing::TestParamInfo<RoutingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace halvane::testing
