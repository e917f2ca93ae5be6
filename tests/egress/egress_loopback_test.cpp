#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "egress/egress_checker.h"
#include "loopback_fixtures.h"
#include "support/test_support.h"

namespace halvane {
namespace {

using namespace std::chrono_literals;
using testing::TraceRequest;

// What one call's completion saw: how often it ran, on which thread, with what.
class Outcome {
 public:
  EgressCompletion completion() {
    return [this](EgressStatus status) {
      std::lock_guard lock(mutex_);
      ++calls_;
      thread_ = std::this_thread::get_id();
      status_ = std::move(status);
      arrived_.notify_all();
    };
  }
  bool waitFor(std::chrono::steady_clock::duration deadline) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, deadline, [&] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }
  EgressStatus status() {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int calls_ = 0;
  std::thread::id thread_;
  EgressStatus status_;
};

const std::string kTracePath = "/cdn-cgi/trace";
const std::string kUSReply = "fl=1f\nip=203.0.113.7\nts=1.0\nloc=us\ncolo=LAX\n";

class EgressLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.unset(name);
    }
    certificates_ = std::make_unique<testing::TestCertificates>(dir_.path());
    server_ = std::make_unique<testing::TraceServer>(dir_.path(), *certificates_);
    env_.set(kTraceURLVariable, server_->url(kTracePath));
    env_.set(kTraceCAFileVariable, certificates_->caFile.string());
  }

  // One call on a checker of its own; the checker is gone, and every completion has run,
  // by the time this returns.
  EgressStatus check(const std::optional<SystemProxyEndpoint>& proxy,
                     const std::vector<std::string>& blocked,
                     std::chrono::steady_clock::duration deadline = 5s) {
    Outcome outcome;
    {
      EgressChecker checker;
      checker.checkClaudeEgress(proxy, blocked, outcome.completion());
      EXPECT_TRUE(outcome.waitFor(deadline)) << "no result in time";
    }
    EXPECT_EQ(outcome.calls(), 1);
    return outcome.status();
  }

  TraceRequest lastRequest() {
    auto requests = server_->requests();
    if (requests.empty()) {
      ADD_FAILURE() << "the trace server saw no request";
      return {};
    }
    return requests.back();
  }

  // The replies that matter, each through `proxy`, each seen to arrive from `peer`.
  void expectRepliesThrough(const std::optional<SystemProxyEndpoint>& proxy,
                            const std::string& peer) {
    struct Case {
      const char* name;
      int status;
      std::string body;
      std::vector<std::string> blocked;
      EgressStatus expected;
    };
    const Case cases[] = {
        {"allowed", 200, kUSReply, {"CN"}, EgressStatus::allowed("203.0.113.7", "US", "LAX")},
        {"blocked, lower case on both sides",
         200,
         "ip=198.51.100.2\nloc=cn\ncolo=HKG\n",
         {"cn"},
         EgressStatus::blocked("198.51.100.2", "CN", "HKG")},
        {"status 403", 403, "ip=198.51.100.2\nloc=US\n", {"CN"}, EgressStatus::failed("HTTP 403")},
        {"status 200, empty body",
         200,
         "",
         {"CN"},
         EgressStatus::allowed("unknown", "UNKNOWN", "")},
    };
    for (const auto& c : cases) {
      server_->setRoute(kTracePath, c.status, c.body);
      EXPECT_EQ(check(proxy, c.blocked), c.expected) << c.name;
      TraceRequest request = lastRequest();
      EXPECT_EQ(request.peer, peer) << c.name;
      EXPECT_EQ(request.path, kTracePath) << c.name;
      EXPECT_EQ(request.userAgent, "Halvane/1.2") << c.name;
    }
    EXPECT_EQ(check(proxy, {}), EgressStatus::allowed("unknown", "UNKNOWN", ""));
    EXPECT_EQ(server_->requests().size(), 5u);
  }

  // A proxy environment that would send the request elsewhere, or nowhere, if it applied.
  void poisonProxyEnvironment(int refusingPort) {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(refusingPort);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env_.set(name, nowhere);
    }
    env_.set("no_proxy", "*");
    env_.set("NO_PROXY", "*");
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::unique_ptr<testing::TestCertificates> certificates_;
  std::unique_ptr<testing::TraceServer> server_;
};

TEST_F(EgressLoopbackTest, HttpProxyCarriesTheRequestByConnect) {
  testing::Tinyproxy proxy(dir_.path());
  testing::RefusingPort nowhere;
  poisonProxyEnvironment(nowhere.port());
  SystemProxyEndpoint endpoint{"http", "127.0.0.1", proxy.port()};

  expectRepliesThrough(endpoint, testing::kTinyproxyOutgoingAddress);
  EXPECT_NE(proxy.log().find("CONNECT localhost:" + std::to_string(server_->port())),
            std::string::npos)
      << proxy.log();
}

TEST_F(EgressLoopbackTest, Socks5ProxyCarriesTheRequestAndResolvesTheName) {
  testing::Microsocks proxy(dir_.path());
  testing::RefusingPort nowhere;
  poisonProxyEnvironment(nowhere.port());
  SystemProxyEndpoint endpoint{"socks5", "127.0.0.1", proxy.port()};

  expectRepliesThrough(endpoint, testing::kMicrosocksOutgoingAddress);
  // The proxy was handed the name, not an address we looked up ourselves.
  EXPECT_NE(proxy.log().find("connected to localhost:" + std::to_string(server_->port())),
            std::string::npos)
      << proxy.log();
}

TEST_F(EgressLoopbackTest, NoEndpointOrOtherSchemeLeavesTheEnvironmentInCharge) {
  testing::Tinyproxy proxy(dir_.path());
  server_->setRoute(kTracePath, 200, kUSReply);
  const std::optional<SystemProxyEndpoint> endpoints[] = {
      std::nullopt, SystemProxyEndpoint{"https", "127.0.0.1", proxy.port()},
      SystemProxyEndpoint{"socks4", "127.0.0.1", 1}};
  const auto expected = EgressStatus::allowed("203.0.113.7", "US", "LAX");

  for (const auto& endpoint : endpoints) {
    EXPECT_EQ(check(endpoint, {}), expected);
    EXPECT_EQ(lastRequest().peer, "127.0.0.1") << "straight to the server";
  }
  env_.set("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  for (const auto& endpoint : endpoints) {
    EXPECT_EQ(check(endpoint, {}), expected);
    EXPECT_EQ(lastRequest().peer, testing::kTinyproxyOutgoingAddress) << "through https_proxy";
  }
}

TEST_F(EgressLoopbackTest, CallsShareNoConnectionAndNoCookie) {
  server_->setRoute(kTracePath, 200, kUSReply, "session=abc; Path=/");
  EgressChecker checker;
  Outcome first;
  Outcome second;
  checker.checkClaudeEgress(std::nullopt, {}, first.completion());
  ASSERT_TRUE(first.waitFor(5s));
  checker.checkClaudeEgress(std::nullopt, {}, second.completion());
  ASSERT_TRUE(second.waitFor(5s));

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].cookie, "");
  EXPECT_NE(requests[0].peerPort, requests[1].peerPort) << "the connection was reused";
}

TEST_F(EgressLoopbackTest, ServerNotSignedByATrustedAuthorityFails) {
  env_.unset(kTraceCAFileVariable);
  server_->setRoute(kTracePath, 200, kUSReply);
  EXPECT_EQ(check(std::nullopt, {}),
            EgressStatus::failed(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)));
  EXPECT_TRUE(server_->requests().empty());
}

// Well inside the stall limit: a refusal is reported as it happens, not at a time-out.
TEST_F(EgressLoopbackTest, RefusingProxyFailsAtOnce) {
  testing::RefusingPort refusing;
  for (const char* scheme : {"http", "socks5"}) {
    EXPECT_EQ(check(SystemProxyEndpoint{scheme, "127.0.0.1", refusing.port()}, {}, 4s),
              EgressStatus::failed(curl_easy_strerror(CURLE_COULDNT_CONNECT)))
        << scheme;
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(EgressLoopbackTest, SilentProxyFailsWithinTheTimeLimit) {
  testing::SilentPort silent;
  auto started = std::chrono::steady_clock::now();
  // The deadline leaves the limit some slack for a loaded machine; the limit itself is 10s.
  EgressStatus status = check(SystemProxyEndpoint{"http", "127.0.0.1", silent.port()}, {}, 13s);
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  RecordProperty("seconds_to_fail", std::to_string(took));
  EXPECT_EQ(status, EgressStatus::failed(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
  EXPECT_EQ(status.summary(), "检测异常 (Timeout was reached)");
}

// Data that keeps coming holds off the stall limit, but not the limit on the whole fetch.
TEST_F(EgressLoopbackTest, TricklingReplyFailsAtTheTotalLimit) {
  server_->setTricklingRoute(kTracePath, std::string(1000, 'x'), 0.05);  // 50 s at this pace
  EgressStatus status = check(std::nullopt, {}, 13s);
  EXPECT_EQ(status, EgressStatus::failed(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
  EXPECT_EQ(server_->requests().size(), 1u);
}

// Callers on several threads at once, through a proxy and straight: each completion runs
// once, on none of the callers' threads. The callers stay alive until every call is made, so
// no thread id among them can have been handed on to another thread.
TEST_F(EgressLoopbackTest, CallsFromSeveralThreadsCompleteOnceEachOffTheCallersThreads) {
  testing::Tinyproxy proxy(dir_.path());
  server_->setRoute(kTracePath, 200, kUSReply);
  const std::optional<SystemProxyEndpoint> endpoints[] = {
      SystemProxyEndpoint{"http", "127.0.0.1", proxy.port()}, std::nullopt};
  constexpr int kCallers = 6;
  Outcome outcomes[kCallers];
  std::thread::id callers[kCallers];
  {
    EgressChecker checker;
    std::latch ready(kCallers);
    std::latch called(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        callers[i] = std::this_thread::get_id();
        ready.arrive_and_wait();
        checker.checkClaudeEgress(endpoints[i % 2], {}, outcomes[i].completion());
        called.arrive_and_wait();
      });
    }
    for (auto& thread : threads) thread.join();
    for (auto& outcome : outcomes) ASSERT_TRUE(outcome.waitFor(5s));
  }
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(outcomes[i].calls(), 1) << i;
    for (const auto& caller : callers) EXPECT_NE(outcomes[i].thread(), caller) << i;
    EXPECT_NE(outcomes[i].thread(), std::this_thread::get_id()) << i;
    EXPECT_EQ(outcomes[i].status(), EgressStatus::allowed("203.0.113.7", "US", "LAX")) << i;
  }
  EXPECT_EQ(server_->requests().size(), std::size_t(kCallers));
}

TEST_F(EgressLoopbackTest, DestroyingTheCheckerCancelsWhatIsUnderWay) {
  testing::SilentPort silent;
  Outcome outcome;
  {
    EgressChecker checker;
    checker.checkClaudeEgress(SystemProxyEndpoint{"http", "127.0.0.1", silent.port()}, {},
                              outcome.completion());
  }
  EXPECT_EQ(outcome.calls(), 1) << "the completion was lost";
  EXPECT_NE(outcome.thread(), std::this_thread::get_id());
  EXPECT_EQ(outcome.status(), EgressStatus::failed(curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK)));
}

// A caller's last reference may well go away inside a completion (a weakly held owner that
// is released meanwhile); the checker then ends on its own networking thread.
TEST_F(EgressLoopbackTest, CheckerReleasedInsideItsOwnCompletion) {
  server_->setRoute(kTracePath, 200, kUSReply);
  testing::SilentPort silent;
  std::mutex mutex;
  std::condition_variable changed;
  bool callerLetGo = false;
  std::shared_ptr<EgressChecker> held = std::make_shared<EgressChecker>();
  Outcome pending;
  Outcome last;

  {
    std::shared_ptr<EgressChecker> caller = held;
    caller->checkClaudeEgress(SystemProxyEndpoint{"http", "127.0.0.1", silent.port()}, {},
                              pending.completion());
    auto report = last.completion();
    caller->checkClaudeEgress(std::nullopt, {}, [&, report](EgressStatus status) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return callerLetGo; });
      held.reset();  // the last reference: the checker is destroyed right here
      report(std::move(status));
    });
  }
  {
    std::lock_guard lock(mutex);
    callerLetGo = true;
    changed.notify_all();
  }
  ASSERT_TRUE(last.waitFor(5s));
  ASSERT_TRUE(pending.waitFor(5s)) << "the transfer still under way lost its completion";
  EXPECT_EQ(last.status(), EgressStatus::allowed("203.0.113.7", "US", "LAX"));
  EXPECT_EQ(pending.status(), EgressStatus::failed(curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK)));
  EXPECT_EQ(pending.calls(), 1);
}

}  // namespace
}  // namespace halvane
