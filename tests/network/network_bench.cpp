// Figures for the network inspection: what inspect() costs with no proxy, a live proxy
// and a dead one, and how soon a route or proxy-setting change reaches the change
// callback. Needs root for the namespace of the route measurement.
//
// GLib settles its settings backend once per process, so the program points GSettings at
// a keyfile in a temporary configuration home before anything reads it, and rewrites that
// file between cases.

#include <arpa/inet.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "netns.h"
#include "network/proxy_inspector.h"
#include "platform/network_change_source.h"
#include "platform/network_store.h"
#include "platform/serial_queue.h"

namespace {

using namespace std::chrono_literals;
using halvane::testing::TempDir;

TempDir* home = nullptr;

std::filesystem::path keyfile() {
  return home->path() / "glib-2.0" / "settings" / "keyfile";
}

// Written elsewhere and renamed into place, as the gsettings tool does.
void writeProxySettings(const std::string& mode, int httpsPort) {
  std::filesystem::create_directories(keyfile().parent_path());
  auto temporary = keyfile().string() + ".tmp";
  halvane::testing::writeFile(temporary, "[system/proxy]\nmode='" + mode +
                                             "'\n\n[system/proxy/https]\nhost='127.0.0.1'\nport=" +
                                             std::to_string(httpsPort) + "\n");
  std::filesystem::rename(temporary, keyfile());
}

// Waits until the store reports `port` as the HTTPS port (the backend reloads on its own).
void awaitStorePort(halvane::NetworkStore& store, int port) {
  halvane::testing::eventually([&] {
    auto value = store.copyValue(halvane::kStoreKeyGlobalProxies);
    const auto* dict = halvane::storeDictionary(value);
    return dict && halvane::storeInteger(*dict, "HTTPSPort") == port;
  });
}

void inspectWith(benchmark::State& state, const std::string& mode, int port,
                 halvane::testing::LoopbackPort* listener) {
  writeProxySettings(mode, port);
  halvane::ProxyInspector inspector;
  auto store = halvane::openNetworkStore("bench");
  awaitStorePort(*store, port);
  for (auto _ : state) {
    benchmark::DoNotOptimize(inspector.inspect());
    if (listener) listener->drain();
  }
}

void BM_InspectNoProxy(benchmark::State& state) {
  inspectWith(state, "none", 1, nullptr);
}
void BM_InspectLiveProxy(benchmark::State& state) {
  halvane::testing::LoopbackPort live;
  inspectWith(state, "manual", live.port(), &live);
}
void BM_InspectDeadProxyRefused(benchmark::State& state) {
  halvane::testing::LoopbackPort dead(false);
  inspectWith(state, "manual", dead.port(), nullptr);
}

// Runs `body` on a thread that has entered the namespace `ns`; false when it could not.
template <typename F>
bool insideNamespace(const halvane::testing::NetNamespace& ns, F body) {
  bool entered = false;
  std::thread inside([&] {
    int nsFd = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) return;
    close(nsFd);
    entered = true;
    body();
  });
  inside.join();
  return entered;
}

// A proxy address that swallows connection attempts: a veth pair in a namespace of our
// own where nobody owns 10.77.0.2, so each attempt runs into the 250 ms bound.
void BM_InspectDeadProxySilent(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  halvane::testing::NetNamespace ns;
  ns.ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
  ns.ip({"addr", "add", "10.77.0.1/24", "dev", "va"});
  ns.ip({"link", "set", "va", "up"});
  ns.ip({"link", "set", "vb", "up"});
  std::filesystem::create_directories(keyfile().parent_path());
  halvane::testing::writeFile(keyfile(),
                              "[system/proxy]\nmode='manual'\n\n[system/proxy/https]\n"
                              "host='10.77.0.2'\nport=3128\n");
  auto store = halvane::openNetworkStore("bench");
  awaitStorePort(*store, 3128);
  bool entered = insideNamespace(ns, [&] {
    halvane::ProxyInspector inspector;
    for (auto _ : state) benchmark::DoNotOptimize(inspector.inspect());
  });
  if (!entered) state.SkipWithError("cannot enter the namespace");
}

// A change source whose callback records when it ran.
struct Stopwatch {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::chrono::steady_clock::time_point> times;
  void record() {
    std::lock_guard lock(mutex);
    times.push_back(std::chrono::steady_clock::now());
    arrived.notify_all();
  }
  std::optional<std::chrono::steady_clock::time_point> waitBeyond(std::size_t count) {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, 5s, [&] { return times.size() > count; })) return std::nullopt;
    return times[count];
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return times.size();
  }
};

// Adds or removes a default route through `device` with the old routing ioctl, which
// acts on the namespace of the socket (that of the calling thread).
bool changeDefaultRoute(bool add, const char* device) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  rtentry route{};
  auto* any = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  any->sin_family = AF_INET;
  reinterpret_cast<sockaddr_in*>(&route.rt_genmask)->sin_family = AF_INET;
  route.rt_flags = RTF_UP;
  route.rt_dev = const_cast<char*>(device);
  bool ok = ioctl(fd, add ? SIOCADDRT : SIOCDELRT, &route) == 0;
  close(fd);
  return ok;
}

void BM_RouteChangeToCallback(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  halvane::testing::NetNamespace ns;
  ns.ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
  ns.ip({"addr", "add", "192.168.77.2/24", "dev", "va"});
  ns.ip({"link", "set", "va", "up"});
  ns.ip({"link", "set", "vb", "up"});
  // The measuring thread enters the namespace; the source opened from it watches there.
  std::string failure;
  bool entered = insideNamespace(ns, [&] {
    halvane::SerialQueue queue("bench.route");
    Stopwatch watch;
    auto source = halvane::openNetworkChangeSource("bench");
    source->setNotificationKeys({halvane::kStoreKeyGlobalIPv4}, {});
    source->start(queue, [&](const std::vector<std::string>&) { watch.record(); });
    bool add = true;
    for (auto _ : state) {
      std::size_t before = watch.size();
      auto changed = std::chrono::steady_clock::now();
      if (!changeDefaultRoute(add, "va")) {
        failure = "route change failed";
        break;
      }
      add = !add;
      auto arrived = watch.waitBeyond(before);
      if (!arrived) {
        failure = "no callback";
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(*arrived - changed).count());
    }
    source->stop();
  });
  if (!entered) failure = "cannot enter the namespace";
  if (!failure.empty()) state.SkipWithError(failure.c_str());
}

void BM_ProxySettingChangeToCallback(benchmark::State& state) {
  writeProxySettings("none", 1);
  halvane::SerialQueue queue("bench.proxy");
  Stopwatch watch;
  auto source = halvane::openNetworkChangeSource("bench");
  source->setNotificationKeys({halvane::kStoreKeyGlobalProxies}, {});
  source->start(queue, [&](const std::vector<std::string>&) { watch.record(); });
  int port = 2000;
  for (auto _ : state) {
    std::size_t before = watch.size();
    auto changed = std::chrono::steady_clock::now();
    writeProxySettings("manual", ++port);
    auto arrived = watch.waitBeyond(before);
    if (!arrived) {
      state.SkipWithError("no callback");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*arrived - changed).count());
    // Let the backend's own rate limit on file events pass before the next change.
    std::this_thread::sleep_for(1200ms);
  }
  source->stop();
}

}  // namespace

BENCHMARK(BM_InspectNoProxy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InspectLiveProxy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InspectDeadProxyRefused)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InspectDeadProxySilent)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_RouteChangeToCallback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_ProxySettingChangeToCallback)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

int main(int argc, char** argv) {
  // Before anything touches GLib: our own settings file, no proxy variables.
  home = new TempDir();
  setenv("XDG_CONFIG_HOME", home->path().c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete home;
  return 0;
}
