#include "egress/egress_checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/test_support.h"

namespace halvane {
namespace {

TEST(ProxyRouteTest, RoutingByScheme) {
  struct Case {
    std::optional<SystemProxyEndpoint> proxy;
    ProxyRoute route;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {SystemProxyEndpoint{"http", "127.0.0.1", 7890}, {"http://127.0.0.1:7890", true, ""}},
      {SystemProxyEndpoint{"socks5", "127.0.0.1", 1080}, {"socks5h://127.0.0.1:1080", false, ""}},
      {SystemProxyEndpoint{"socks5", "::1", 1080}, {"socks5h://[::1]:1080", false, ""}},
      {SystemProxyEndpoint{"http", "proxy.lan", 3128}, {"http://proxy.lan:3128", true, ""}},
      {SystemProxyEndpoint{"https", "127.0.0.1", 443}, {}},
      {SystemProxyEndpoint{"socks4", "127.0.0.1", 1080}, {}},
      {SystemProxyEndpoint{"", "127.0.0.1", 1080}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyRouteFor(c.proxy), c.route) << (c.proxy ? c.proxy->scheme : "none");
  }
}

TEST(ProxyRouteTest, HostCannotSmuggleCredentialsOrPaths) {
  for (const char* host : {"user:pw@evil", "evil/path", "a b", "evil#x", ""}) {
    ProxyRoute route = proxyRouteFor(SystemProxyEndpoint{"http", host, 8080});
    EXPECT_TRUE(route.proxyURL.empty()) << host << " -> " << route.proxyURL;
    EXPECT_FALSE(route.error.empty()) << host;
  }
  EXPECT_FALSE(proxyRouteFor(SystemProxyEndpoint{"socks5", "127.0.0.1", 70000}).error.empty());
}

TEST(TraceEndpointTest, DefaultAndSetting) {
  testing::ScopedEnv env;
  env.unset(kTraceURLVariable);
  EXPECT_EQ(traceEndpointURL(), "https://claude.ai/cdn-cgi/trace");
  env.set(kTraceURLVariable, "https://localhost:4443/cdn-cgi/trace");
  EXPECT_EQ(traceEndpointURL(), "https://localhost:4443/cdn-cgi/trace");
}

TEST(EgressCheckerTest, InvalidURLCompletesOnTheCallersThreadBeforeReturning) {
  for (const char* url : {"http://localhost/cdn-cgi/trace", "not a url", "https://", "ftp://x/"}) {
    testing::ScopedEnv env;
    env.set(kTraceURLVariable, url);
    EgressChecker checker;
    int calls = 0;
    std::thread::id thread;
    EgressStatus status;
    checker.checkClaudeEgress(std::nullopt, {"CN"}, [&](EgressStatus s) {
      ++calls;
      thread = std::this_thread::get_id();
      status = s;
    });
    EXPECT_EQ(calls, 1) << url;
    EXPECT_EQ(thread, std::this_thread::get_id()) << url;
    EXPECT_EQ(status, EgressStatus::failed("invalid URL")) << url;
  }
}

// A proxy endpoint that names no usable proxy is a failure of the fetch, not of the URL:
// it arrives later, once, on the networking thread.
TEST(EgressCheckerTest, UnusableProxyFailsOnTheNetworkingThread) {
  testing::ScopedEnv env;
  env.set(kTraceURLVariable, "https://localhost:1/cdn-cgi/trace");
  std::mutex mutex;
  std::condition_variable arrived;
  int calls = 0;
  std::thread::id thread;
  EgressStatus status;
  {
    EgressChecker checker;
    checker.checkClaudeEgress(SystemProxyEndpoint{"http", "a b", 8080}, {}, [&](EgressStatus s) {
      std::lock_guard lock(mutex);
      ++calls;
      thread = std::this_thread::get_id();
      status = s;
      arrived.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return calls > 0; }));
  }
  EXPECT_EQ(calls, 1);
  EXPECT_NE(thread, std::this_thread::get_id());
  ASSERT_TRUE(status.is<EgressStatus::Failed>()) << status;
  EXPECT_FALSE(status.get<EgressStatus::Failed>()->error.empty());
}

}  // namespace
}  // namespace halvane
