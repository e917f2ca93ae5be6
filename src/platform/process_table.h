#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvane {

// What the kernel's scheduler record says about one process.
struct ProcessStatus {
  std::int32_t parent = 0;
  // When the process started, in the kernel's clock ticks since boot. Together with the id
  // it names one process for good: an id can be reused, the pair cannot.
  std::uint64_t startTime = 0;
  // Exited but not yet reaped (a zombie), or being torn down.
  bool terminated = false;
  // The one-letter scheduler state ('R', 'S', 'T', 'Z', ...).
  char state = '?';
};

// An application of the user's session, as a desktop's launcher would list it.
struct RunningApplication {
  std::optional<std::string> bundleIdentifier;
  bool isTerminated = false;
  std::int32_t processIdentifier = 0;
  std::optional<std::string> executablePath;
};

// The machine's process table. Every read is of the moment it is made: a process may be gone
// by the next call, and then that call fails (absent, false) rather than reporting stale data.
// Implementations are safe to use from any thread.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  virtual std::int32_t ownProcessId() const = 0;
  // The real user id of this process.
  virtual std::uint32_t ownUserId() const = 0;

  // Every process id of the machine, in the table's own order; absent when the table itself
  // cannot be read.
  virtual std::optional<std::vector<std::int32_t>> processIds() const = 0;

  // The user a process runs as; absent when it cannot be read (gone, no access).
  virtual std::optional<std::uint32_t> ownerOf(std::int32_t pid) const = 0;

  // Parent, start time and state; absent when it cannot be read.
  virtual std::optional<ProcessStatus> statusOf(std::int32_t pid) const = 0;

  // The path of the executable the process runs, as raw bytes (not necessarily UTF-8); absent
  // when it cannot be read (gone, a kernel thread, a zombie, no access).
  virtual std::optional<std::string> executablePath(std::int32_t pid) const = 0;

  // The argument area: argc as an unsigned 32-bit number in host byte order, the executable
  // path and its NUL, zero or more NUL bytes of padding, argc NUL-terminated arguments, then
  // the NUL-terminated environment strings. Absent when the arguments or the environment
  // cannot be read. With `startTime`, absent too unless the id still belongs to the process
  // that started at that tick; every part of the area then comes from that one process.
  virtual std::optional<std::string> argumentArea(
      std::int32_t pid, std::optional<std::uint64_t> startTime = std::nullopt) const = 0;

  // The applications of the user's session whose bundle carries `bundleIdentifier`.
  // `knownExecutables` maps the ids of the user's processes that the caller has just read from
  // this table to their executable paths; where applications are recognised by their
  // executables (as on Linux), only those processes are considered, so that one scan of the
  // table serves both purposes.
  virtual std::vector<RunningApplication> runningApplications(
      std::string_view bundleIdentifier,
      const std::unordered_map<std::int32_t, std::string>& knownExecutables) const = 0;

  // Whether the process exists and may be signalled (a zombie still exists).
  virtual bool exists(std::int32_t pid) const = 0;

  // Sends `signal` to the process. With `startTime`, only the process that started at that
  // tick is signalled: when the id now belongs to another process nothing is sent and the
  // result is false. True when the signal was delivered.
  virtual bool sendSignal(std::int32_t pid, int signal,
                          std::optional<std::uint64_t> startTime = std::nullopt) const = 0;
};

// The running system's process table.
std::shared_ptr<const ProcessTable> systemProcessTable();

}  // namespace halvane
