// Figures for the egress check: parsing a trace reply, and one whole probe against the
// loopback trace server straight, through tinyproxy and through microsocks.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "egress/egress_checker.h"
#include "egress/trace_reply.h"
#include "loopback_fixtures.h"
#include "support/test_support.h"

namespace halvane {
namespace {

const std::string kReply =
    "fl=29f1\nh=claude.ai\nip=203.0.113.7\nts=1735600000.123\nvisit_scheme=https\n"
    "uag=Halvane/1.2\ncolo=LAX\nsliver=none\nhttp=http/2\nloc=US\ntls=TLSv1.3\n"
    "sni=plaintext\nwarp=off\ngateway=off\nrbi=off\nkex=X25519\n";

void BM_StatusForTraceReply(benchmark::State& state) {
  const std::vector<std::string> blocked{"CN", "HK", "MO", "RU", "BY", "KP", "IR", "SY", "CU"};
  for (auto _ : state) benchmark::DoNotOptimize(statusForTraceReply(200, kReply, blocked));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kReply.size()));
}
BENCHMARK(BM_StatusForTraceReply);

// The servers are shared by the probe benchmarks and started on first use.
struct Loopback {
  testing::TempDir dir;
  testing::ScopedEnv env;
  testing::TestCertificates certificates{dir.path()};
  testing::TraceServer server{dir.path(), certificates};
  testing::Tinyproxy tinyproxy{dir.path()};
  testing::Microsocks microsocks{dir.path()};
  Loopback() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env.unset(name);
    }
    server.setRoute("/cdn-cgi/trace", 200, kReply);
    env.set(kTraceURLVariable, server.url("/cdn-cgi/trace"));
    env.set(kTraceCAFileVariable, certificates.caFile.string());
  }
  static Loopback& shared() {
    static Loopback loopback;
    return loopback;
  }
};

void probe(benchmark::State& state, const std::optional<SystemProxyEndpoint>& proxy) {
  EgressChecker checker;
  std::mutex mutex;
  std::condition_variable done;
  for (auto _ : state) {
    bool arrived = false;
    EgressStatus result;
    checker.checkClaudeEgress(proxy, {"CN"}, [&](EgressStatus status) {
      std::lock_guard lock(mutex);
      result = std::move(status);
      arrived = true;
      done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return arrived; });
    if (!result.is<EgressStatus::Allowed>()) {
      state.SkipWithError(result.summary().c_str());
      break;
    }
  }
}

void BM_ProbeDirect(benchmark::State& state) {
  Loopback::shared();
  probe(state, std::nullopt);
}
BENCHMARK(BM_ProbeDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbeThroughTinyproxy(benchmark::State& state) {
  auto& loopback = Loopback::shared();
  probe(state, SystemProxyEndpoint{"http", "127.0.0.1", loopback.tinyproxy.port()});
}
BENCHMARK(BM_ProbeThroughTinyproxy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbeThroughMicrosocks(benchmark::State& state) {
  auto& loopback = Loopback::shared();
  probe(state, SystemProxyEndpoint{"socks5", "127.0.0.1", loopback.microsocks.port()});
}
BENCHMARK(BM_ProbeThroughMicrosocks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halvane

BENCHMARK_MAIN();
