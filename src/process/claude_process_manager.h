#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/guard_config.h"
#include "network/network_snapshot.h"
#include "platform/app_launcher.h"
#include "platform/process_table.h"
#include "process/claude_launch_mode.h"
#include "process/matched_process.h"
#include "process/process_args_env.h"

namespace halvane {

// The outcome of a safe launch; `message` is the Chinese text the user is shown unchanged.
struct SafeLaunchResult {
  bool ok = false;
  std::string message;
  bool operator==(const SafeLaunchResult&) const = default;
};

// Finds Claude's processes and its updater, reads how Claude was started, starts it safely,
// freezes, resumes and kills it.
//
// Every scan reads the whole process table afresh. The one thing a manager remembers between
// calls is which process each id it matched or froze belonged to (the id and the process's
// start time), so that a signal meant for a process that has since exited never reaches a
// newcomer that was given the same id. Copies share that memory; all operations are safe to
// call from any thread.
class ClaudeProcessManager {
 public:
  static constexpr std::string_view claudeBundleID = "com.anthropic.claudefordesktop";
  static constexpr std::string_view safeLaunchMarkerKey = "HALVANE_SAFE_LAUNCH";
  static constexpr std::string_view safeLaunchModeKey = "HALVANE_MODE";

  // How long launchClaudeSafely waits for the launcher's answer.
  static constexpr std::chrono::milliseconds defaultLaunchDeadline{8000};

  // On the running system's process table and launcher.
  ClaudeProcessManager();
  ClaudeProcessManager(std::shared_ptr<const ProcessTable> table,
                       std::shared_ptr<AppLauncher> launcher,
                       std::chrono::milliseconds launchDeadline = defaultLaunchDeadline);

  // Claude's post-update helper, or the ShipIt updater.
  static bool isLocalUpdaterProcess(std::string_view path);
  // The ShipIt updater: inside a Squirrel framework, ending in /Resources/ShipIt.
  static bool isShipItProcess(std::string_view path);

  // Claude's processes (the application, its helpers and their helper children, optionally
  // its command-line tool; never its updater), each once, sorted by id. A claudeAppPath that
  // is empty or names the root folder matches nothing by itself: it would make every process
  // of the user Claude's.
  std::vector<MatchedProcess> findClaudeProcesses(const GuardConfig& config) const;
  // Claude's running updater helpers, sorted by id.
  std::vector<MatchedProcess> findLocalUpdaterProcesses(const GuardConfig& config) const;

  // A process's arguments and environment; absent when they cannot be read, or when the id
  // belonged to another process when this manager last matched or froze it.
  std::optional<ProcessArgsEnv> readProcessArgsAndEnv(std::int32_t pid) const;
  // How Claude was started, judged from `processes` (a result of findClaudeProcesses, in its
  // order). The configuration does not influence the result.
  ClaudeLaunchMode inspectLaunchMode(const std::vector<MatchedProcess>& processes,
                                     const GuardConfig& config) const;

  // Starts Claude with its traffic pinned to the system proxy when that is reachable, else
  // marked as started under TUN-only protection. Blocks until the launcher answers, at most
  // the launch deadline. Does not look at Claude processes already running.
  SafeLaunchResult launchClaudeSafely(const GuardConfig& config,
                                      const NetworkSnapshot& snapshot) const;

  // SIGSTOP / SIGCONT to each id in order; the number delivered.
  int freezeProcesses(const std::vector<std::int32_t>& pids) const;
  int resumeProcesses(const std::vector<std::int32_t>& pids) const;

  // Stops, then kills, every Claude process and every live id of `extraPids`; returns them in
  // ascending id order (an id found only through `extraPids` carries the path "<frozen>") and
  // logs one line naming `reason`. Nothing to kill: empty, no log.
  std::vector<MatchedProcess> forceKillClaude(const GuardConfig& config,
                                              const std::set<std::int32_t>& extraPids,
                                              std::string_view reason) const;

 private:
  struct Identities;
  struct Found {
    MatchedProcess process;
    std::optional<std::uint64_t> startTime;
  };

  std::vector<Found> scanClaude(const GuardConfig& config) const;
  int signalEach(const std::vector<std::int32_t>& pids, int signal, bool remember) const;

  std::shared_ptr<const ProcessTable> table_;
  std::shared_ptr<AppLauncher> launcher_;
  std::chrono::milliseconds launchDeadline_;
  std::shared_ptr<Identities> identities_;
};

// The last component of a path, a trailing "/" ignored ("/" itself stays "/").
std::string lastPathComponent(std::string_view path);

}  // namespace halvane
