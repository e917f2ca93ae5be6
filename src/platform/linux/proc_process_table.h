#pragma once

#include <filesystem>

#include "platform/process_table.h"

namespace halvane {

// The process table as Linux shows it under a procfs mount:
// - ids: the numeric entries of the mount's root;
// - owner: the owner of /proc/PID, which the kernel sets to the process's effective user (or
//   root for a process that made itself undumpable, whose details we could not read anyway);
// - parent, state and start time: /proc/PID/stat;
// - executable: the target of /proc/PID/exe, without the " (deleted)" the kernel appends once
//   the file has been replaced on disk (as an updater does);
// - argument area: /proc/PID/cmdline and /proc/PID/environ, laid out as described in
//   process_table.h, all read through one handle on /proc/PID, which goes stale (rather than
//   passing to a newcomer) when the process ends;
// - applications: processes whose executable lies directly in X.app/Contents/MacOS/, where
//   X.app/Contents/Info.plist carries the CFBundleIdentifier; a zombie counts as terminated;
// - signals by start time: a pidfd is opened first and the start time checked after, so the
//   signal reaches the process that was checked even if its id is reused meanwhile.
class ProcProcessTable final : public ProcessTable {
 public:
  explicit ProcProcessTable(std::filesystem::path root = "/proc");

  std::int32_t ownProcessId() const override;
  std::uint32_t ownUserId() const override;
  std::optional<std::vector<std::int32_t>> processIds() const override;
  std::optional<std::uint32_t> ownerOf(std::int32_t pid) const override;
  std::optional<ProcessStatus> statusOf(std::int32_t pid) const override;
  std::optional<std::string> executablePath(std::int32_t pid) const override;
  std::optional<std::string> argumentArea(std::int32_t pid,
                                          std::optional<std::uint64_t> startTime) const override;
  std::vector<RunningApplication> runningApplications(
      std::string_view bundleIdentifier,
      const std::unordered_map<std::int32_t, std::string>& knownExecutables) const override;
  bool exists(std::int32_t pid) const override;
  bool sendSignal(std::int32_t pid, int signal,
                  std::optional<std::uint64_t> startTime) const override;

 private:
  std::string entry(std::int32_t pid, const char* leaf) const;
  std::string root_;
};

// Parses the content of a /proc/PID/stat file; absent when it is malformed.
std::optional<ProcessStatus> parseProcStat(std::string_view text);

}  // namespace halvane
