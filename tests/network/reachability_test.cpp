// The reachability probe against real sockets: loopback listeners, a refusing port, a
// name with two families and an address that swallows connection attempts.

#include <chrono>

#include <gtest/gtest.h>

#include "netns.h"
#include "network/proxy_inspector.h"
#include "platform/reachability.h"

namespace halvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(Reachability, ListeningPortIsReachable) {
  LoopbackPort listener;
  EXPECT_TRUE(systemReachabilityProbe()->canConnect("127.0.0.1", listener.port(), 250ms));
}

TEST(Reachability, RefusedPortFailsWithoutWaitingForTheTimeout) {
  LoopbackPort reserved(false);  // bound, so nobody else listens there while we test
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(systemReachabilityProbe()->canConnect("127.0.0.1", reserved.port(), 250ms));
  // Not a speed figure: a refusal that waited for the 250 ms would be the fault.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
}

TEST(Reachability, PortsOutsideSixteenBitsAreUnreachable) {
  LoopbackPort listener;
  auto probe = systemReachabilityProbe();
  EXPECT_FALSE(probe->canConnect("127.0.0.1", listener.port() + 65536, 250ms));
  EXPECT_FALSE(probe->canConnect("127.0.0.1", 0, 250ms));
  EXPECT_FALSE(probe->canConnect("127.0.0.1", -1, 250ms));
}

class ReachabilityInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVANE_REQUIRE_ROOT();
    ns_ = std::make_unique<NetNamespace>();
    ASSERT_TRUE(ns_->ok());
  }
  void ip(const std::vector<std::string>& args) {
    RunResult result = ns_->ip(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }
  json probe(const std::vector<std::string>& args) {
    RunResult result = ns_->exec(HALVANE_NETWORK_PROBE, args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return json::parse(result.out, nullptr, false);
  }
  std::unique_ptr<NetNamespace> ns_;
};

TEST_F(ReachabilityInNamespace, LocalhostTriesIPv6ThenIPv4) {
  writeFile(std::filesystem::path(ns_->etcDir()) / "hosts", "::1 localhost\n127.0.0.1 localhost\n");
  json result = probe({"reach-localhost-v4"});
  EXPECT_EQ(result["families"], json({"inet6", "inet"}));
  EXPECT_EQ(result["reachable"], true);
}

TEST_F(ReachabilityInNamespace, SilentAddressIsBoundedByTheTimeout) {
  // A veth pair with nobody owning 10.77.0.2: the connection attempt waits for an ARP
  // answer that never comes, and no packet leaves the namespace.
  ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
  ip({"addr", "add", "10.77.0.1/24", "dev", "va"});
  ip({"link", "set", "va", "up"});
  ip({"link", "set", "vb", "up"});
  json result = probe({"reach", "10.77.0.2", "80"});
  EXPECT_EQ(result["reachable"], false);
  EXPECT_GE(result["ms"].get<int>(), 240);
  EXPECT_LT(result["ms"].get<int>(), 1500);
}

TEST_F(ReachabilityInNamespace, UnresolvableHostIsUnreachable) {
  // The namespace has no route, so the resolver's query cannot leave it.
  json result = probe({"reach", "no-such-host.invalid", "80"});
  EXPECT_EQ(result["reachable"], false);
}

}  // namespace
}  // namespace halvane::testing
