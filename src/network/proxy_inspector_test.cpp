#include "network/proxy_inspector.h"

#include <gtest/gtest.h>

#include "platform/network_fakes.h"

namespace halvane {
namespace {

class ProxyInspectorTest : public ::testing::Test {
 protected:
  ProxyInspectorTest() {
    auto store = std::make_unique<FakeNetworkStore>();
    values_ = store->values();
    interfaces_ = std::make_shared<FakeInterfaceTable>();
    probe_ = std::make_shared<FakeReachabilityProbe>();
    inspector_ = std::make_unique<ProxyInspector>(std::move(store), interfaces_, probe_);
  }

  void setRoute(std::optional<std::string> iface, std::optional<std::string> router) {
    StoreDictionary dict;
    if (iface) dict["PrimaryInterface"] = *iface;
    if (router) dict["Router"] = *router;
    values_->byKey[kStoreKeyGlobalIPv4] = dict;
  }
  void setProxies(StoreDictionary dict) { values_->byKey[kStoreKeyGlobalProxies] = dict; }

  std::shared_ptr<FakeNetworkStore::Values> values_;
  std::shared_ptr<FakeInterfaceTable> interfaces_;
  std::shared_ptr<FakeReachabilityProbe> probe_;
  std::unique_ptr<ProxyInspector> inspector_;
};

constexpr std::uint32_t kUpRunning = kInterfaceFlagUp | kInterfaceFlagRunning;

TEST_F(ProxyInspectorTest, FakeIPTunnelCarryingTheDefaultRoute) {
  setRoute("utun3", std::nullopt);
  interfaces_->entries = std::vector<InterfaceAddress>{
      {"en0", kUpRunning, true, "192.168.1.2"},
      {"utun3", kInterfaceFlagUp, false, std::nullopt},  // link entry without running
      {"utun3", kUpRunning, true, "198.18.0.1"},
  };
  NetworkSnapshot s = inspector_->inspect();
  EXPECT_EQ(s.primaryInterface, "utun3");
  EXPECT_EQ(s.primaryRouter, std::nullopt);
  EXPECT_EQ(s.primaryIPv4, "198.18.0.1");
  EXPECT_TRUE(s.isPrimaryInterfaceUp);
  EXPECT_TRUE(s.isPrimaryTunnel);
  EXPECT_TRUE(s.isFakeIPTunnel);
  EXPECT_FALSE(s.systemProxy);
  EXPECT_FALSE(s.isSystemProxyReachable);
  EXPECT_TRUE(probe_->asked.empty());
}

TEST_F(ProxyInspectorTest, InterfaceDetails) {
  // Up without running is not up; the last IPv4 address wins; a failed conversion keeps
  // the one before; a gateway in the fake range marks fake IP without a tunnel.
  setRoute("en0", "198.18.0.1");
  interfaces_->entries = std::vector<InterfaceAddress>{
      {"en0", kInterfaceFlagUp, true, "10.0.0.1"},
      {"en0", kInterfaceFlagUp, true, "10.0.0.2"},
      {"en0", kInterfaceFlagUp, true, std::nullopt},
      {"en00", kUpRunning, true, "10.9.9.9"},
  };
  NetworkSnapshot s = inspector_->inspect();
  EXPECT_FALSE(s.isPrimaryInterfaceUp);
  EXPECT_EQ(s.primaryIPv4, "10.0.0.2");
  EXPECT_FALSE(s.isPrimaryTunnel);
  EXPECT_TRUE(s.isFakeIPTunnel);
}

TEST_F(ProxyInspectorTest, TunnelByNamePrefixOrKernelType) {
  for (const char* name : {"utun0", "ppp0", "ipsec1", "tun0", "en0", "Utun0", "xppp"}) {
    setRoute(name, "10.0.0.1");
    interfaces_->kernelTunnels = {"tun0"};
    NetworkSnapshot s = inspector_->inspect();
    const std::string n = name;
    const bool expected = n == "utun0" || n == "ppp0" || n == "ipsec1" || n == "tun0";
    EXPECT_EQ(s.isPrimaryTunnel, expected) << name;
    EXPECT_FALSE(s.isFakeIPTunnel) << name;
  }
}

TEST_F(ProxyInspectorTest, NoRouteMeansNoInterfaceButTheProxyStillCounts) {
  interfaces_->entries = std::vector<InterfaceAddress>{{"utun3", kUpRunning, true, "198.19.0.1"}};
  setProxies({{"SOCKSEnable", std::int64_t{1}},
              {"SOCKSProxy", std::string("127.0.0.1")},
              {"SOCKSPort", std::int64_t{1081}}});
  probe_->answers[{"127.0.0.1", 1081}] = true;
  NetworkSnapshot s = inspector_->inspect();
  EXPECT_FALSE(s.primaryInterface);
  EXPECT_FALSE(s.primaryIPv4);
  EXPECT_FALSE(s.isPrimaryInterfaceUp);
  EXPECT_FALSE(s.isPrimaryTunnel);
  EXPECT_FALSE(s.isFakeIPTunnel);
  EXPECT_EQ(s.systemProxy, (SystemProxyEndpoint{"socks5", "127.0.0.1", 1081}));
  EXPECT_TRUE(s.isSystemProxyReachable);
}

TEST_F(ProxyInspectorTest, EnumerationFailureLeavesTheInterfaceDownWithoutAddress) {
  setRoute("utun3", std::nullopt);
  interfaces_->entries = std::nullopt;
  NetworkSnapshot s = inspector_->inspect();
  EXPECT_EQ(s.primaryInterface, "utun3");
  EXPECT_FALSE(s.isPrimaryInterfaceUp);
  EXPECT_FALSE(s.primaryIPv4);
  EXPECT_TRUE(s.isPrimaryTunnel);
}

struct ProxyCase {
  const char* name;
  StoreDictionary proxies;
  std::optional<SystemProxyEndpoint> expected;
};

class ProxySelection : public ProxyInspectorTest,
                       public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxySelection, ChoosesTheEndpoint) {
  setProxies(GetParam().proxies);
  EXPECT_EQ(inspector_->inspect().systemProxy, GetParam().expected);
}

const StoreDictionary kSocksComplete{{"SOCKSEnable", std::int64_t{1}},
                                     {"SOCKSProxy", std::string("127.0.0.1")},
                                     {"SOCKSPort", std::int64_t{1080}}};

StoreDictionary with(StoreDictionary base, StoreDictionary extra) {
  for (auto& [key, value] : extra) base[key] = value;
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxySelection,
    ::testing::Values(
        ProxyCase{"Nothing", {}, std::nullopt},
        ProxyCase{"HttpsEnableTwoIsOff",
                  {{"HTTPSEnable", std::int64_t{2}},
                   {"HTTPSProxy", std::string("127.0.0.1")},
                   {"HTTPSPort", std::int64_t{8080}}},
                  std::nullopt},
        ProxyCase{"HttpsPortZeroFallsThroughToSocks",
                  with(kSocksComplete, {{"HTTPSEnable", std::int64_t{1}},
                                        {"HTTPSProxy", std::string("127.0.0.1")},
                                        {"HTTPSPort", std::int64_t{0}}}),
                  SystemProxyEndpoint{"socks5", "127.0.0.1", 1080}},
        ProxyCase{"HttpsEmptyHostFallsThroughToSocks",
                  with(kSocksComplete, {{"HTTPSEnable", std::int64_t{1}},
                                        {"HTTPSProxy", std::string("")},
                                        {"HTTPSPort", std::int64_t{8080}}}),
                  SystemProxyEndpoint{"socks5", "127.0.0.1", 1080}},
        ProxyCase{"BothCompleteHttpsWins",
                  with(kSocksComplete, {{"HTTPSEnable", std::int64_t{1}},
                                        {"HTTPSProxy", std::string("proxy.lan")},
                                        {"HTTPSPort", std::int64_t{3128}}}),
                  SystemProxyEndpoint{"http", "proxy.lan", 3128}},
        ProxyCase{
            "WholeDoublesCountAsNumbers",
            {{"HTTPSEnable", 1.0}, {"HTTPSProxy", std::string("127.0.0.1")}, {"HTTPSPort", 8080.0}},
            SystemProxyEndpoint{"http", "127.0.0.1", 8080}},
        ProxyCase{"FractionalEnableIsNotOne",
                  {{"HTTPSEnable", 1.5},
                   {"HTTPSProxy", std::string("127.0.0.1")},
                   {"HTTPSPort", std::int64_t{8080}}},
                  std::nullopt},
        ProxyCase{"WrongTypesAreAbsent",
                  with(kSocksComplete, {{"HTTPSEnable", std::string("1")},
                                        {"HTTPSProxy", std::string("127.0.0.1")},
                                        {"HTTPSPort", std::int64_t{8080}},
                                        {"SOCKSProxy", std::int64_t{7}}}),
                  std::nullopt},
        ProxyCase{"PortAsTextIsAbsent", with(kSocksComplete, {{"SOCKSPort", std::string("1080")}}),
                  std::nullopt},
        ProxyCase{"HostAsListIsAbsent",
                  with(kSocksComplete, {{"SOCKSProxy", std::vector<std::string>{"127.0.0.1"}}}),
                  std::nullopt},
        ProxyCase{"NegativePortIsIncomplete",
                  with(kSocksComplete, {{"SOCKSPort", std::int64_t{-1}}}), std::nullopt}),
    [](const ::testing::TestParamInfo<ProxyCase>& info) { return info.param.name; });

TEST_F(ProxyInspectorTest, StoreValuesThatAreNotDictionariesAreAbsent) {
  values_->byKey[kStoreKeyGlobalIPv4] = StoreScalar{std::string("utun3")};
  values_->byKey[kStoreKeyGlobalProxies] = StoreScalar{std::int64_t{1}};
  NetworkSnapshot s = inspector_->inspect();
  EXPECT_FALSE(s.primaryInterface);
  EXPECT_FALSE(s.systemProxy);
}

TEST_F(ProxyInspectorTest, WrongTypedRouteEntriesAreAbsent) {
  values_->byKey[kStoreKeyGlobalIPv4] =
      StoreDictionary{{"PrimaryInterface", std::int64_t{3}}, {"Router", std::string("10.0.0.1")}};
  NetworkSnapshot s = inspector_->inspect();
  EXPECT_FALSE(s.primaryInterface);
  EXPECT_EQ(s.primaryRouter, "10.0.0.1");
}

TEST_F(ProxyInspectorTest, ProbesTheChosenProxyOnly) {
  setProxies(with(kSocksComplete, {{"HTTPSEnable", std::int64_t{1}},
                                   {"HTTPSProxy", std::string("127.0.0.1")},
                                   {"HTTPSPort", std::int64_t{8080}}}));
  probe_->answers[{"127.0.0.1", 1080}] = true;  // the SOCKS one answers, the chosen does not
  NetworkSnapshot s = inspector_->inspect();
  EXPECT_EQ(s.systemProxy->scheme, "http");
  EXPECT_FALSE(s.isSystemProxyReachable);
  ASSERT_EQ(probe_->asked.size(), 1u);
  EXPECT_EQ(probe_->asked[0], (std::pair<std::string, std::int64_t>{"127.0.0.1", 8080}));
}

TEST(ProxyInspectorWithoutStore, GivesAnEmptySnapshot) {
  ProxyInspector inspector(nullptr, std::make_shared<FakeInterfaceTable>(),
                           std::make_shared<FakeReachabilityProbe>());
  EXPECT_EQ(inspector.inspect(), NetworkSnapshot{});
}

}  // namespace
}  // namespace halvane
