// Speed of Claude discovery and launch-mode reading on a table of more than a thousand
// processes, against two references measured in the same run:
// - the floor of any scan: one pass over /proc with one stat of /proc/PID and one readlink of
//   /proc/PID/exe per process, nothing else;
// - pgrep -f over the same table (it reads every process's command line).
//
//   halvane_process_bench [--processes=N] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "process/claude_process_manager.h"
#include "stand_in_bundle.h"

extern char** environ;

namespace {

using namespace halvane;

struct Table {
  std::vector<testing::TestProcess> workers;
  std::optional<testing::TestProcess> claude;
  std::filesystem::path dir;
  GuardConfig config;
  std::vector<MatchedProcess> everyProcess;  // for the fallback read of every argument area
};

Table* table = nullptr;

// Process groups to end if the run is interrupted: every worker and the stand-in tree lead one.
std::vector<pid_t> groups;

void endGroupsAndExit(int) {
  for (pid_t group : groups) killpg(group, SIGKILL);
  _exit(1);
}

// Plain workers (the stand-in at a path without any word of Claude's), each with the proxy
// variable in its environment, so that the fallback read passes every one of them.
void spawnWorkers(Table& t, const testing::StandInBundle& bundle, int count) {
  testing::TestProcess::Options options;
  options.environment["HTTPS_PROXY"] = "http://127.0.0.1:3128";
  for (int i = 0; i < count; ++i) {
    std::string error;
    std::optional<testing::TestProcess> p =
        testing::TestProcess::start(bundle.otherExecutable, options, &error);
    if (!p) {
      std::fprintf(stderr, "cannot start a worker: %s\n", error.c_str());
      break;
    }
    t.everyProcess.push_back({p->pid(), bundle.otherExecutable.string()});
    groups.push_back(p->pid());
    t.workers.push_back(std::move(*p));
  }
}

void floorScan() {
  DIR* dir = opendir("/proc");
  char path[300];
  char target[4096];
  struct stat st {};
  std::size_t seen = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s", e->d_name);
    if (stat(path, &st) != 0) continue;
    std::snprintf(path, sizeof path, "/proc/%s/exe", e->d_name);
    ssize_t n = readlink(path, target, sizeof target);
    seen += n > 0 ? 1 : 0;
  }
  closedir(dir);
  benchmark::DoNotOptimize(seen);
}

void BM_FloorScan(benchmark::State& state) {
  for (auto _ : state) floorScan();
}

void BM_FindClaudeProcesses(benchmark::State& state) {
  ClaudeProcessManager manager;
  std::size_t found = 0;
  for (auto _ : state) found = manager.findClaudeProcesses(table->config).size();
  state.counters["matched"] = static_cast<double>(found);
}

void BM_FindLocalUpdaterProcesses(benchmark::State& state) {
  ClaudeProcessManager manager;
  for (auto _ : state) benchmark::DoNotOptimize(manager.findLocalUpdaterProcesses(table->config));
}

void BM_InspectLaunchModeMain(benchmark::State& state) {
  ClaudeProcessManager manager;
  std::vector<MatchedProcess> found = manager.findClaudeProcesses(table->config);
  std::string mode;
  for (auto _ : state) mode = manager.inspectLaunchMode(found, table->config).summary();
  state.SetLabel(mode);
}

void BM_FindThenInspect(benchmark::State& state) {
  ClaudeProcessManager manager;
  for (auto _ : state) {
    auto found = manager.findClaudeProcesses(table->config);
    benchmark::DoNotOptimize(manager.inspectLaunchMode(found, table->config));
  }
}

// Fallback mode with every process of the table as a candidate: one argument area each.
void BM_InspectLaunchModeFallbackAll(benchmark::State& state) {
  ClaudeProcessManager manager;
  std::string mode;
  for (auto _ : state)
    mode = manager.inspectLaunchMode(table->everyProcess, table->config).summary();
  state.SetLabel(mode + ", " + std::to_string(table->everyProcess.size()) + " candidates");
}

void BM_PgrepF(benchmark::State& state) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string pattern = "Claude.app/Contents/MacOS/Claude";
  std::vector<char*> argv{const_cast<char*>("pgrep"), const_cast<char*>("-f"), pattern.data(),
                          nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "pgrep", &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("pgrep cannot be started");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

std::size_t countProcesses() {
  std::size_t n = 0;
  DIR* dir = opendir("/proc");
  while (dirent* e = readdir(dir)) n += (e->d_name[0] >= '1' && e->d_name[0] <= '9') ? 1 : 0;
  closedir(dir);
  return n;
}

// Medians of interleaved rounds, so that the ratios compare like with like.
void printRatios() {
  ClaudeProcessManager manager;
  auto time = [](auto&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
  };
  std::vector<double> floor, find, findInspect, pgrep;
  std::string pattern = "Claude.app/Contents/MacOS/Claude";
  for (int round = 0; round < 41; ++round) {
    floor.push_back(time(floorScan));
    find.push_back(
        time([&] { benchmark::DoNotOptimize(manager.findClaudeProcesses(table->config)); }));
    findInspect.push_back(time([&] {
      auto found = manager.findClaudeProcesses(table->config);
      benchmark::DoNotOptimize(manager.inspectLaunchMode(found, table->config));
    }));
    if (round % 4 == 0) {
      pgrep.push_back(time([&] {
        pid_t pid = 0;
        std::vector<char*> argv{const_cast<char*>("pgrep"), const_cast<char*>("-f"), pattern.data(),
                                nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, "pgrep", &actions, nullptr, argv.data(), environ) == 0) {
          waitpid(pid, nullptr, 0);
        }
        posix_spawn_file_actions_destroy(&actions);
      }));
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double f = median(floor);
  std::printf("\ninterleaved medians (wall time):\n");
  std::printf("  floor scan (stat + readlink)        %9.0f us\n", f);
  std::printf("  findClaudeProcesses                 %9.0f us  %.2fx the floor\n", median(find),
              median(find) / f);
  std::printf("  findClaudeProcesses + inspect       %9.0f us  %.2fx the floor\n",
              median(findInspect), median(findInspect) / f);
  std::printf("  pgrep -f                            %9.0f us  %.2fx the floor\n", median(pgrep),
              median(pgrep) / f);
}

}  // namespace

BENCHMARK(BM_FloorScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindClaudeProcesses)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindLocalUpdaterProcesses)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InspectLaunchModeMain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindThenInspect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InspectLaunchModeFallbackAll)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PgrepF)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  int workers = 1000;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--processes=", 12) == 0) {
      workers = std::atoi(argv[i] + 12);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());

  std::string pattern = (std::filesystem::temp_directory_path() / "halvane-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  Table t;
  t.dir = pattern;
  table = &t;
  std::filesystem::create_directories(t.dir / "home");
  setenv("HOME", (t.dir / "home").c_str(), 1);

  testing::StandInBundle bundle = testing::buildStandInBundle(t.dir);
  t.config.claudeAppPath = bundle.app.string();
  testing::TestProcess::Options options;
  options.args = {"--proxy-server=http://127.0.0.1:3128"};
  options.environment["HTTPS_PROXY"] = "http://127.0.0.1:3128";
  options.environment["STAND_IN_CHILDREN"] = testing::childrenList(
      {{bundle.rendererHelper.string()},
       {bundle.crashpadHandler.string()},
       {bundle.outsideCrashpad.string(), "--stand-in-spawn=" + bundle.outsideElectron.string()},
       {bundle.shipIt.string()}});
  // A closed output pipe must not end the run before it has cleaned up.
  signal(SIGPIPE, SIG_IGN);
  groups.reserve(static_cast<std::size_t>(workers) + 1);
  signal(SIGINT, endGroupsAndExit);
  signal(SIGTERM, endGroupsAndExit);
  t.claude = testing::TestProcess::start(bundle.mainExecutable, options);
  if (t.claude) groups.push_back(t.claude->pid());
  spawnWorkers(t, bundle, workers);
  testing::waitUntil([&] { return !testing::processesRunning(bundle.outsideElectron).empty(); });

  ClaudeProcessManager manager;
  std::vector<MatchedProcess> found = manager.findClaudeProcesses(t.config);
  std::printf("processes in the table: %zu (%zu workers, the stand-in tree, the rest)\n",
              countProcesses(), t.workers.size());
  std::printf("findClaudeProcesses: %zu matched:", found.size());
  for (const auto& p : found) std::printf(" %d:%s", p.pid, lastPathComponent(p.path).c_str());
  std::printf("\ninspectLaunchMode: %s\n\n",
              manager.inspectLaunchMode(found, t.config).summary().c_str());
  std::fflush(stdout);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printRatios();

  t.workers.clear();
  t.claude.reset();
  std::error_code ec;
  std::filesystem::remove_all(t.dir, ec);
  return 0;
}
