#include "process/claude_process_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "config/logger.h"
#include "platform/directories.h"
#include "process/utf8.h"

namespace halvane {

namespace {

constexpr std::string_view kPostUpdateCheckSuffix = "/Contents/Helpers/post-update-check";
constexpr std::string_view kSquirrelFramework = "/Contents/Frameworks/Squirrel.framework/";
constexpr std::string_view kShipItSuffix = "/Resources/ShipIt";
constexpr std::string_view kUserAppsFolder = "/Applications/Claude.app/";
constexpr std::string_view kSupportFolder = "/Library/Application Support/Claude/";
constexpr std::string_view kMainExecutable = "/Contents/MacOS/Claude";
constexpr std::string_view kCommandLineTool = "claude";
constexpr std::string_view kUnknownPath = "<unknown>";
constexpr std::string_view kFrozenPath = "<frozen>";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool hasChildWord(std::string_view path) {
  return contains(path, "Claude") || contains(path, "claude") || contains(path, "Electron") ||
         contains(path, "crashpad");
}

// Whether a configured folder is the root (or nothing at all) once "." and ".." are resolved:
// "", "/", "//", "/./..". Every absolute path lies below such a folder.
bool namesRootOrNothing(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() != '/') return false;
  int depth = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view segment = path.substr(i, next - i);
    if (segment == "..") {
      if (depth > 0) --depth;
    } else if (!segment.empty() && segment != ".") {
      ++depth;
    }
    i = next + 1;
  }
  return depth == 0;
}

// The prefixes both scans compare executable paths with.
struct Prefixes {
  // Absent when claudeAppPath is empty or the root: that prefix would take in every process.
  std::optional<std::string> app;
  std::string userApp;
  std::string support;

  explicit Prefixes(const GuardConfig& config) {
    const std::string& appPath = config.claudeAppPath;
    if (!namesRootOrNothing(appPath)) {
      app = appPath.ends_with('/') ? appPath : appPath + "/";
    }
    std::string home = homeDirectory().string();
    userApp = home + std::string(kUserAppsFolder);
    support = home + std::string(kSupportFolder);
  }

  bool inApp(std::string_view path) const { return app && path.starts_with(*app); }
};

// One process that passed the owner test and whose path could be read.
struct Readable {
  std::int32_t pid = 0;
  bool ownerKnown = false;
  std::string path;
};

// The per-process reading both scans share: every id but our own and the invalid ones, other
// users' processes left out where the owner can be read, processes without a readable path
// left out. The owner comes from the cheapest source the table has; nothing else is read.
template <typename Visit>
bool forEachReadable(const ProcessTable& table, std::vector<std::int32_t>* idsOut, Visit visit) {
  std::optional<std::vector<std::int32_t>> ids = table.processIds();
  if (!ids || ids->empty()) return false;
  const std::int32_t own = table.ownProcessId();
  const std::uint32_t user = table.ownUserId();
  for (std::int32_t pid : *ids) {
    if (pid < 1 || pid == own) continue;
    std::optional<std::uint32_t> owner = table.ownerOf(pid);
    if (owner && *owner != user) continue;
    std::optional<std::string> raw = table.executablePath(pid);
    if (!raw) continue;
    visit(Readable{pid, owner.has_value(), decodeUtf8Lossy(*raw)});
  }
  if (idsOut != nullptr) *idsOut = std::move(*ids);
  return true;
}

void logLine(const std::string& line) {
  Logger::shared().log(line);
}

}  // namespace

// Which process each remembered id belonged to: id -> start time.
struct ClaudeProcessManager::Identities {
  std::mutex mutex;
  std::unordered_map<std::int32_t, std::uint64_t> startTimes;

  std::optional<std::uint64_t> lookup(std::int32_t pid) {
    std::lock_guard lock(mutex);
    auto it = startTimes.find(pid);
    if (it == startTimes.end()) return std::nullopt;
    return it->second;
  }
  void remember(std::int32_t pid, std::uint64_t start) {
    std::lock_guard lock(mutex);
    startTimes[pid] = start;
  }
  void forget(std::int32_t pid) {
    std::lock_guard lock(mutex);
    startTimes.erase(pid);
  }
  // Keeps only ids that are still in the process table.
  void keepOnly(const std::vector<std::int32_t>& live) {
    std::lock_guard lock(mutex);
    if (startTimes.empty()) return;
    std::unordered_set<std::int32_t> alive(live.begin(), live.end());
    std::erase_if(startTimes, [&](const auto& entry) { return !alive.count(entry.first); });
  }
};

ClaudeProcessManager::ClaudeProcessManager()
    : ClaudeProcessManager(systemProcessTable(), systemAppLauncher()) {}

ClaudeProcessManager::ClaudeProcessManager(std::shared_ptr<const ProcessTable> table,
                                           std::shared_ptr<AppLauncher> launcher,
                                           std::chrono::milliseconds launchDeadline)
    : table_(std::move(table)),
      launcher_(std::move(launcher)),
      launchDeadline_(launchDeadline),
      identities_(std::make_shared<Identities>()) {}

bool ClaudeProcessManager::isShipItProcess(std::string_view path) {
  return contains(path, kSquirrelFramework) && path.ends_with(kShipItSuffix);
}

bool ClaudeProcessManager::isLocalUpdaterProcess(std::string_view path) {
  return path.ends_with(kPostUpdateCheckSuffix) || isShipItProcess(path);
}

std::vector<ClaudeProcessManager::Found> ClaudeProcessManager::scanClaude(
    const GuardConfig& config) const {
  const Prefixes prefixes(config);
  std::unordered_map<std::int32_t, std::string> paths;
  std::unordered_map<std::int32_t, ProcessStatus> statuses;
  std::vector<std::pair<std::int32_t, std::int32_t>> parents;  // (id, parent)
  std::unordered_set<std::int32_t> matched;
  std::vector<std::int32_t> live;

  bool readable = forEachReadable(*table_, &live, [&](Readable p) {
    bool updater = isLocalUpdaterProcess(p.path);
    bool match = false;
    if (!updater) {
      match = prefixes.inApp(p.path) || p.path.starts_with(prefixes.userApp) ||
              p.path.starts_with(prefixes.support) ||
              (config.guardClaudeCLI && lastPathComponent(p.path) == kCommandLineTool);
    }
    if (match) {
      matched.insert(p.pid);
    } else if (!updater && p.ownerKnown && hasChildWord(p.path)) {
      // Only such a process can ever join as a child of a match, so only its parent is read.
      if (std::optional<ProcessStatus> status = table_->statusOf(p.pid)) {
        parents.emplace_back(p.pid, status->parent);
        statuses.emplace(p.pid, *status);
      }
    }
    paths.emplace(p.pid, std::move(p.path));
  });
  if (!readable) return {};

  // The application as the desktop knows it, wherever it lies.
  const std::int32_t own = table_->ownProcessId();
  for (const RunningApplication& app : table_->runningApplications(claudeBundleID, paths)) {
    if (app.bundleIdentifier != claudeBundleID) continue;
    if (app.isTerminated) continue;
    std::int32_t id = app.processIdentifier;
    if (id < 1 || id == own || !table_->exists(id)) continue;
    std::string path;
    if (auto it = paths.find(id); it != paths.end()) {
      path = it->second;
    } else if (app.executablePath) {
      path = *app.executablePath;
    } else {
      path = config.claudeAppPath + std::string(kMainExecutable);
    }
    if (isLocalUpdaterProcess(path)) continue;
    matched.insert(id);
    paths.emplace(id, std::move(path));
  }

  // Helpers of matched processes, and theirs in turn, until nothing more joins.
  for (bool added = !matched.empty(); added;) {
    added = false;
    for (const auto& [id, parent] : parents) {
      if (matched.count(id) || !matched.count(parent)) continue;
      auto it = paths.find(id);
      std::string_view path = it == paths.end() ? std::string_view() : it->second;
      if (isLocalUpdaterProcess(path) || !hasChildWord(path)) continue;
      matched.insert(id);
      added = true;
    }
  }

  std::vector<std::int32_t> ids(matched.begin(), matched.end());
  std::sort(ids.begin(), ids.end());
  std::vector<Found> found;
  found.reserve(ids.size());
  for (std::int32_t id : ids) {
    Found f;
    f.process.pid = id;
    auto it = paths.find(id);
    f.process.path = it == paths.end() ? std::string(kUnknownPath) : it->second;
    if (auto s = statuses.find(id); s != statuses.end()) {
      f.startTime = s->second.startTime;
    } else if (std::optional<ProcessStatus> status = table_->statusOf(id)) {
      f.startTime = status->startTime;
    }
    found.push_back(std::move(f));
  }

  identities_->keepOnly(live);
  for (const Found& f : found) {
    if (f.startTime) identities_->remember(f.process.pid, *f.startTime);
  }
  return found;
}

std::vector<MatchedProcess> ClaudeProcessManager::findClaudeProcesses(
    const GuardConfig& config) const {
  std::vector<Found> found = scanClaude(config);
  std::vector<MatchedProcess> result;
  result.reserve(found.size());
  for (Found& f : found) result.push_back(std::move(f.process));
  return result;
}

std::vector<MatchedProcess> ClaudeProcessManager::findLocalUpdaterProcesses(
    const GuardConfig& config) const {
  const Prefixes prefixes(config);
  std::vector<MatchedProcess> kept;
  forEachReadable(*table_, nullptr, [&](Readable p) {
    if (!isLocalUpdaterProcess(p.path)) return;
    if (prefixes.inApp(p.path) || p.path.starts_with(prefixes.userApp) ||
        contains(p.path, "/Claude.app/") ||
        contains(p.path, "com.anthropic.claudefordesktop.ShipIt")) {
      kept.push_back({p.pid, std::move(p.path)});
    }
  });
  std::stable_sort(kept.begin(), kept.end(),
                   [](const MatchedProcess& a, const MatchedProcess& b) { return a.pid < b.pid; });
  return kept;
}

std::optional<ProcessArgsEnv> ClaudeProcessManager::readProcessArgsAndEnv(std::int32_t pid) const {
  // The ids handed to inspectLaunchMode come from a scan a moment ago, which noted when each
  // process started: should one of them have ended since and its id gone to a newcomer, the
  // newcomer's arguments must not be taken for Claude's.
  std::optional<std::string> area = table_->argumentArea(pid, identities_->lookup(pid));
  if (!area) return std::nullopt;
  return parseArgumentArea(*area);
}

ClaudeLaunchMode ClaudeProcessManager::inspectLaunchMode(
    const std::vector<MatchedProcess>& processes, const GuardConfig& /*config*/) const {
  if (processes.empty()) return ClaudeLaunchMode::notRunning();

  std::vector<std::int32_t> candidates;
  for (const MatchedProcess& p : processes) {
    if (std::string_view(p.path).ends_with(kMainExecutable)) candidates.push_back(p.pid);
  }
  const bool mainMode = !candidates.empty();
  if (!mainMode) {
    for (const MatchedProcess& p : processes) candidates.push_back(p.pid);
  }

  std::optional<std::string> pinned;
  bool markerSeen = false;
  for (std::int32_t pid : candidates) {
    std::optional<ProcessArgsEnv> info = readProcessArgsAndEnv(pid);
    if (!info) continue;

    std::optional<std::string> proxyArgument;
    const std::vector<std::string>& argv = info->argv;
    for (std::size_t i = 0; i < argv.size(); ++i) {
      std::optional<std::string_view> offered;
      constexpr std::string_view kWithValue = "--proxy-server=";
      if (std::string_view(argv[i]).starts_with(kWithValue)) {
        offered = std::string_view(argv[i]).substr(kWithValue.size());
      } else if (argv[i] == "--proxy-server" && i + 1 < argv.size()) {
        offered = argv[i + 1];
      }
      if (offered && !offered->empty()) proxyArgument = std::string(*offered);
    }

    std::optional<std::string> proxyVariable;
    if (auto it = info->env.find("HTTPS_PROXY"); it != info->env.end()) {
      proxyVariable = it->second;
    } else if (auto lower = info->env.find("https_proxy"); lower != info->env.end()) {
      proxyVariable = lower->second;
    }
    const bool variableSet = proxyVariable && !proxyVariable->empty();
    auto marker = info->env.find(std::string(safeLaunchMarkerKey));
    const bool hasMarker = marker != info->env.end() && marker->second == "1";

    if (mainMode) {
      if (proxyArgument && variableSet) {
        pinned = proxyArgument;
      } else if (hasMarker) {
        markerSeen = true;
      } else {
        return ClaudeLaunchMode::unsafeExternal("无代理锁定参数，疑似直接打开或系统自启");
      }
    } else {
      if (variableSet) {
        pinned = proxyVariable;
      } else if (hasMarker) {
        markerSeen = true;
      } else {
        return ClaudeLaunchMode::unsafeExternal("子进程缺少代理环境变量");
      }
    }
  }
  if (pinned) return ClaudeLaunchMode::safeProxyPinned(*pinned);
  if (markerSeen) return ClaudeLaunchMode::safeTunOnly();
  return ClaudeLaunchMode::notRunning();
}

SafeLaunchResult ClaudeProcessManager::launchClaudeSafely(const GuardConfig& config,
                                                          const NetworkSnapshot& snapshot) const {
  const std::string& appPath = config.claudeAppPath;
  struct stat st {};
  if (appPath.empty() || ::stat(appPath.c_str(), &st) != 0) {
    return {false, "未找到 Claude 应用: " + appPath};
  }

  AppLaunchRequest request;
  request.bundle = appPath;
  request.environment.emplace_back(safeLaunchMarkerKey, "1");
  std::string route;
  if (snapshot.systemProxy && snapshot.isSystemProxyReachable) {
    const std::string url = snapshot.systemProxy->urlString();
    request.arguments = {"--proxy-server=" + url, "--proxy-bypass-list=localhost;127.0.0.1;[::1]"};
    request.environment.emplace_back(safeLaunchModeKey, "proxy_pinned");
    for (const char* name :
         {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
      request.environment.emplace_back(name, url);
    }
    request.environment.emplace_back("NO_PROXY", "localhost,127.0.0.1,::1");
    request.environment.emplace_back("no_proxy", "localhost,127.0.0.1,::1");
    route = "代理 " + url;
  } else {
    request.environment.emplace_back(safeLaunchModeKey, "tun_only");
    route = "TUN (" + snapshot.primaryInterface.value_or("utun") + ")";
  }

  // Shared with the launcher's completion, which may arrive after we stopped waiting.
  struct Cells {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    AppLaunchOutcome outcome;
  };
  auto cells = std::make_shared<Cells>();
  launcher_->openApplication(std::move(request), [cells](AppLaunchOutcome outcome) {
    std::lock_guard lock(cells->mutex);
    cells->outcome = std::move(outcome);
    cells->done = true;
    cells->answered.notify_all();
  });

  AppLaunchOutcome outcome;
  {
    std::unique_lock lock(cells->mutex);
    if (!cells->answered.wait_for(lock, launchDeadline_, [&] { return cells->done; })) {
      lock.unlock();
      logLine("Timed out waiting for NSWorkspace to launch Claude");
      return {false, "启动 Claude 超时"};
    }
    outcome = cells->outcome;
  }
  if (outcome.error) {
    logLine("Failed to launch Claude via NSWorkspace: " + *outcome.error);
    return {false, "启动失败: " + *outcome.error};
  }
  const std::string pid = std::to_string(outcome.pid);
  logLine("Safely launched Claude (PID " + pid + ") via " + route);
  return {true, "已通过" + route + "启动 Claude (PID " + pid + ")"};
}

int ClaudeProcessManager::signalEach(const std::vector<std::int32_t>& pids, int signal,
                                     bool remember) const {
  int delivered = 0;
  for (std::int32_t pid : pids) {
    std::optional<std::uint64_t> start = identities_->lookup(pid);
    if (!start && remember && pid > 0) {
      // Not matched by us before: whoever holds the id now is the one meant, from here on.
      if (std::optional<ProcessStatus> status = table_->statusOf(pid)) {
        start = status->startTime;
        identities_->remember(pid, *start);
      }
    }
    if (table_->sendSignal(pid, signal, start)) ++delivered;
  }
  return delivered;
}

int ClaudeProcessManager::freezeProcesses(const std::vector<std::int32_t>& pids) const {
  return signalEach(pids, SIGSTOP, true);
}

int ClaudeProcessManager::resumeProcesses(const std::vector<std::int32_t>& pids) const {
  return signalEach(pids, SIGCONT, false);
}

std::vector<MatchedProcess> ClaudeProcessManager::forceKillClaude(
    const GuardConfig& config, const std::set<std::int32_t>& extraPids,
    std::string_view reason) const {
  struct Target {
    std::string path;
    std::optional<std::uint64_t> startTime;
  };
  std::map<std::int32_t, Target> targets;
  for (Found& f : scanClaude(config)) {
    targets.emplace(f.process.pid, Target{std::move(f.process.path), f.startTime});
  }
  const std::int32_t own = table_->ownProcessId();
  for (std::int32_t id : extraPids) {
    if (targets.count(id) || id < 1 || id == own || !table_->exists(id)) continue;
    std::optional<std::uint64_t> start = identities_->lookup(id);
    std::optional<ProcessStatus> now = table_->statusOf(id);
    // An id we knew as another process: that one is gone and the id was handed on.
    if (start && (!now || now->startTime != *start)) continue;
    // A zombie has ended already; there is nothing left to kill.
    if (now && now->terminated) continue;
    if (!start && now) start = now->startTime;
    targets.emplace(id, Target{std::string(kFrozenPath), start});
  }
  if (targets.empty()) return {};

  for (const auto& [id, target] : targets) table_->sendSignal(id, SIGSTOP, target.startTime);
  for (const auto& [id, target] : targets) table_->sendSignal(id, SIGKILL, target.startTime);

  std::vector<MatchedProcess> killed;
  killed.reserve(targets.size());
  std::string records;
  for (auto& [id, target] : targets) {
    if (!records.empty()) records += ", ";
    records += std::to_string(id) + ":" + lastPathComponent(target.path);
    killed.push_back({id, target.path});
    identities_->forget(id);
  }
  logLine("KILLED " + std::to_string(killed.size()) + " Claude process(es) [" +
          std::string(reason) + "] -> " + records);
  return killed;
}

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

}  // namespace halvane
