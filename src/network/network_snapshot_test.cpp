#include "network/network_snapshot.h"

#include <gtest/gtest.h>

// The case table leaves trailing fields of Given at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace halvane {
namespace {

struct Given {
  std::optional<std::string> iface;
  bool tunnel = false;
  bool up = false;
  bool fakeIP = false;
  std::optional<SystemProxyEndpoint> proxy;
  bool reachable = false;
};

NetworkSnapshot snapshotOf(const Given& given) {
  NetworkSnapshot snapshot;
  snapshot.primaryInterface = given.iface;
  snapshot.isPrimaryTunnel = given.tunnel;
  snapshot.isPrimaryInterfaceUp = given.up;
  snapshot.isFakeIPTunnel = given.fakeIP;
  snapshot.systemProxy = given.proxy;
  snapshot.isSystemProxyReachable = given.reachable;
  return snapshot;
}

struct ReasonCase {
  const char* name;
  PolicyMode mode;
  Given given;
  bool ok;
  std::string reason;
};

const SystemProxyEndpoint kHttps{"http", "127.0.0.1", 1080};
const SystemProxyEndpoint kSocks{"socks5", "127.0.0.1", 1081};
const SystemProxyEndpoint kSocksIPv6{"socks5", "::1", 1081};

class ReasonTable : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonTable, GivesTheVerdictAndItsExactText) {
  const ReasonCase& c = GetParam();
  PolicyVerdict verdict = snapshotOf(c.given).isLocalPolicySatisfied(c.mode);
  EXPECT_EQ(verdict.ok, c.ok);
  EXPECT_EQ(verdict.reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    AllRows, ReasonTable,
    ::testing::Values(
        // tun_required
        ReasonCase{"RequiredTunUp",
                   PolicyMode::tunRequired,
                   {"utun4", true, true},
                   true,
                   "TUN 接管默认路由 (utun4)"},
        ReasonCase{"RequiredFakeIPTunUp",
                   PolicyMode::tunRequired,
                   {"utun4", true, true, true},
                   true,
                   "Fake-IP TUN 接管默认路由 (utun4)"},
        ReasonCase{"RequiredIgnoresAReadyProxy",
                   PolicyMode::tunRequired,
                   {"en0", false, true, false, kHttps, true},
                   false,
                   "未检测到 TUN 默认路由 (当前主网卡: en0)"},
        ReasonCase{"RequiredTunnelDown",
                   PolicyMode::tunRequired,
                   {"utun4", true, false},
                   false,
                   "未检测到 TUN 默认路由 (当前主网卡: utun4)"},
        ReasonCase{"RequiredNoRoute",
                   PolicyMode::tunRequired,
                   {},
                   false,
                   "未检测到 TUN 默认路由 (当前主网卡: 无)"},
        // An active tunnel whose name we could not read still reads as "utun".
        ReasonCase{"RequiredActiveWithoutName",
                   PolicyMode::tunRequired,
                   {std::nullopt, true, true},
                   true,
                   "TUN 接管默认路由 (utun)"},
        // tun_and_proxy
        ReasonCase{"AndNoTunProxyReady",
                   PolicyMode::tunAndProxy,
                   {"en0", false, true, false, kHttps, true},
                   false,
                   "TUN 默认路由未激活 (当前主网卡: en0)"},
        ReasonCase{"AndNothingAtAll",
                   PolicyMode::tunAndProxy,
                   {},
                   false,
                   "TUN 与系统代理均未就绪 (主网卡: 无)"},
        ReasonCase{"AndNoTunProxyDead",
                   PolicyMode::tunAndProxy,
                   {"en0", false, true, false, kHttps, false},
                   false,
                   "TUN 与系统代理均未就绪 (主网卡: en0)"},
        ReasonCase{"AndBothFine",
                   PolicyMode::tunAndProxy,
                   {"utun3", true, true, false, kHttps, true},
                   true,
                   "TUN (utun3) + 代理 127.0.0.1:1080 均正常"},
        ReasonCase{"AndBothFineUnnamed",
                   PolicyMode::tunAndProxy,
                   {std::nullopt, true, true, false, kSocks, true},
                   true,
                   "TUN (utun) + 代理 127.0.0.1:1081 均正常"},
        ReasonCase{"AndTunButNoProxy",
                   PolicyMode::tunAndProxy,
                   {"utun3", true, true},
                   false,
                   "系统 HTTPS/SOCKS 代理未启用"},
        ReasonCase{"AndTunButProxyDead",
                   PolicyMode::tunAndProxy,
                   {"utun3", true, true, false, kSocks, false},
                   false,
                   "系统代理端口不可达 (127.0.0.1:1081)"},
        // tun_or_proxy
        ReasonCase{"OrTunNeverSaysFakeIP",
                   PolicyMode::tunOrProxy,
                   {"utun3", true, true, true},
                   true,
                   "TUN 接管默认路由 (utun3)"},
        ReasonCase{"OrProxyFine",
                   PolicyMode::tunOrProxy,
                   {"en0", false, true, false, kSocks, true},
                   true,
                   "系统代理正常 (socks5://127.0.0.1:1081)"},
        ReasonCase{"OrNothing",
                   PolicyMode::tunOrProxy,
                   {"en0", false, true},
                   false,
                   "未检测到 TUN 或系统代理 (当前主网卡: en0)"},
        ReasonCase{"OrNothingNoRoute",
                   PolicyMode::tunOrProxy,
                   {},
                   false,
                   "未检测到 TUN 或系统代理 (当前主网卡: 无)"},
        ReasonCase{"OrProxyRefused",
                   PolicyMode::tunOrProxy,
                   {"en0", false, true, false, kSocks, false},
                   false,
                   "无 TUN 且系统代理端口不可达 (127.0.0.1:1081)"},
        // An IPv6 proxy: the URL brackets the address, the host:port texts do not.
        ReasonCase{"OrIPv6ProxyFine",
                   PolicyMode::tunOrProxy,
                   {"en0", false, true, false, kSocksIPv6, true},
                   true,
                   "系统代理正常 (socks5://[::1]:1081)"},
        ReasonCase{"OrIPv6ProxyRefused",
                   PolicyMode::tunOrProxy,
                   {"en0", false, true, false, kSocksIPv6, false},
                   false,
                   "无 TUN 且系统代理端口不可达 (::1:1081)"},
        ReasonCase{"AndIPv6ProxyDead",
                   PolicyMode::tunAndProxy,
                   {"utun3", true, true, false, kSocksIPv6, false},
                   false,
                   "系统代理端口不可达 (::1:1081)"},
        // A tunnel that is up but not a tunnel, or a tunnel that is down, is not active.
        ReasonCase{"OrDownTunnelFallsToProxy",
                   PolicyMode::tunOrProxy,
                   {"utun3", true, false, false, kHttps, true},
                   true,
                   "系统代理正常 (http://127.0.0.1:1080)"}),
    [](const ::testing::TestParamInfo<ReasonCase>& info) { return info.param.name; });

TEST(SystemProxyEndpoint, UrlStringJoinsSchemeHostAndDecimalPort) {
  EXPECT_EQ((SystemProxyEndpoint{"socks5", "127.0.0.1", 1080}).urlString(),
            "socks5://127.0.0.1:1080");
  EXPECT_EQ((SystemProxyEndpoint{"http", "proxy.lan", 65535}).urlString(),
            "http://proxy.lan:65535");
}

TEST(SystemProxyEndpoint, UrlStringBracketsAnIPv6Host) {
  // Without brackets "socks5://::1:1080" names no usable proxy for Claude's switches.
  EXPECT_EQ((SystemProxyEndpoint{"socks5", "::1", 1080}).urlString(), "socks5://[::1]:1080");
  EXPECT_EQ((SystemProxyEndpoint{"http", "fd00::2", 3128}).urlString(), "http://[fd00::2]:3128");
  // A host already written with its brackets keeps them once.
  EXPECT_EQ((SystemProxyEndpoint{"http", "[::1]", 3128}).urlString(), "http://[::1]:3128");
}

TEST(NetworkSnapshot, EqualityCoversEveryField) {
  NetworkSnapshot base;
  base.primaryInterface = "utun3";
  base.primaryRouter = "198.18.0.1";
  base.primaryIPv4 = "198.18.0.1";
  base.isPrimaryInterfaceUp = true;
  base.isPrimaryTunnel = true;
  base.isFakeIPTunnel = true;
  base.systemProxy = SystemProxyEndpoint{"http", "127.0.0.1", 8080};
  base.isSystemProxyReachable = true;
  EXPECT_EQ(base, base);

  std::vector<NetworkSnapshot> variants(9, base);
  variants[0].primaryInterface.reset();
  variants[1].primaryRouter = "198.18.0.2";
  variants[2].primaryIPv4.reset();
  variants[3].isPrimaryInterfaceUp = false;
  variants[4].isPrimaryTunnel = false;
  variants[5].isFakeIPTunnel = false;
  variants[6].systemProxy.reset();
  variants[7].systemProxy->scheme = "socks5";
  variants[8].isSystemProxyReachable = false;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    EXPECT_NE(variants[i], base) << "variant " << i;
  }
  // Absent equals absent only.
  NetworkSnapshot empty;
  EXPECT_EQ(empty, NetworkSnapshot{});
}

}  // namespace
}  // namespace halvane
