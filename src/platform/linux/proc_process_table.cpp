#include "platform/linux/proc_process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "platform/linux/info_plist.h"

namespace halvane {

namespace {

// Reads a whole procfs file (whose reported size is 0) with plain system calls; absent when it
// cannot be opened or read. `path` is relative to the directory `dir` (AT_FDCWD: to ours).
std::optional<std::string> readProcFile(int dir, const char* path, std::size_t hint) {
  int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  content.resize(hint);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(content.size() * 2);
    ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  content.resize(used);
  return content;
}

std::optional<std::int32_t> parsePid(const char* name) {
  std::int32_t value = 0;
  const char* end = name + std::strlen(name);
  if (name == end || *name < '0' || *name > '9') return std::nullopt;
  auto [ptr, ec] = std::from_chars(name, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

int pidfdOpen(std::int32_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int fd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

// The bundle folder when `path` lies directly in X.app/Contents/MacOS/.
std::optional<std::string> bundleOfExecutable(const std::string& path) {
  constexpr std::string_view kMacOS = ".app/Contents/MacOS";
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return std::nullopt;
  std::string_view dir(path.data(), slash);
  if (!dir.ends_with(kMacOS)) return std::nullopt;
  std::string_view bundle = dir.substr(0, dir.size() - (kMacOS.size() - 4));
  if (bundle.size() <= 4 || bundle[bundle.size() - 5] == '/') return std::nullopt;
  return std::string(bundle);
}

}  // namespace

std::optional<ProcessStatus> parseProcStat(std::string_view text) {
  // "pid (comm) state ppid ...": the command name may itself hold spaces and parentheses,
  // so the fields start after the last ")".
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::vector<std::string_view> fields;
  fields.reserve(20);
  std::size_t i = 0;
  while (i < rest.size() && fields.size() < 20) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  // Field 3 of the file is the state, 4 the parent, 22 the start time.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  ProcessStatus status;
  status.state = fields[0][0];
  auto [p1, e1] =
      std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), status.parent);
  auto [p2, e2] =
      std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), status.startTime);
  if (e1 != std::errc() || e2 != std::errc()) return std::nullopt;
  status.terminated = status.state == 'Z' || status.state == 'X' || status.state == 'x';
  return status;
}

ProcProcessTable::ProcProcessTable(std::filesystem::path root) : root_(root.string()) {}

std::string ProcProcessTable::entry(std::int32_t pid, const char* leaf) const {
  std::string path = root_;
  path += '/';
  path += std::to_string(pid);
  if (leaf != nullptr) {
    path += '/';
    path += leaf;
  }
  return path;
}

std::int32_t ProcProcessTable::ownProcessId() const {
  return ::getpid();
}

std::uint32_t ProcProcessTable::ownUserId() const {
  return ::getuid();
}

std::optional<std::vector<std::int32_t>> ProcProcessTable::processIds() const {
  DIR* dir = ::opendir(root_.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::int32_t> ids;
  ids.reserve(512);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    if (auto pid = parsePid(e->d_name)) ids.push_back(*pid);
  }
  ::closedir(dir);
  return ids;
}

std::optional<std::uint32_t> ProcProcessTable::ownerOf(std::int32_t pid) const {
  struct stat st {};
  if (::stat(entry(pid, nullptr).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::optional<ProcessStatus> ProcProcessTable::statusOf(std::int32_t pid) const {
  std::optional<std::string> text = readProcFile(AT_FDCWD, entry(pid, "stat").c_str(), 512);
  if (!text) return std::nullopt;
  return parseProcStat(*text);
}

namespace {

std::optional<std::string> readExecutableLink(int dir, const char* path) {
  char buffer[4096];
  ssize_t n = ::readlinkat(dir, path, buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  std::string target(buffer, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

}  // namespace

std::optional<std::string> ProcProcessTable::executablePath(std::int32_t pid) const {
  return readExecutableLink(AT_FDCWD, entry(pid, "exe").c_str());
}

std::optional<std::string> ProcProcessTable::argumentArea(
    std::int32_t pid, std::optional<std::uint64_t> startTime) const {
  if (pid < 1) return std::nullopt;
  // Everything below is read through this one directory handle: once the process ends, reads
  // through it fail, even when its id has been handed to a new process meanwhile. So the area
  // never mixes two processes, and the start time checked first is that of the one read.
  int dir = ::open(entry(pid, nullptr).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  std::optional<std::string> cmdline;
  std::optional<std::string> environ;
  std::string exe;
  bool same = true;
  if (startTime) {
    std::optional<std::string> stat = readProcFile(dir, "stat", 512);
    std::optional<ProcessStatus> status = stat ? parseProcStat(*stat) : std::nullopt;
    same = status && status->startTime == *startTime;
  }
  if (same) {
    cmdline = readProcFile(dir, "cmdline", 4096);
    if (cmdline) environ = readProcFile(dir, "environ", 8192);
    if (environ) exe = readExecutableLink(dir, "exe").value_or("");
  }
  ::close(dir);
  // Every program that has been started holds at least its own name here. An empty area is
  // a process caught inside exec (its new executable already shows, its new arguments and
  // environment not yet) or a kernel thread: there is nothing to judge it by yet.
  if (!cmdline || !environ || cmdline->empty()) return std::nullopt;
  if (!cmdline->empty() && cmdline->back() != '\0') *cmdline += '\0';
  if (!environ->empty() && environ->back() != '\0') *environ += '\0';
  std::uint32_t argc =
      static_cast<std::uint32_t>(std::count(cmdline->begin(), cmdline->end(), '\0'));

  std::string area;
  area.reserve(4 + exe.size() + 8 + cmdline->size() + environ->size());
  area.append(reinterpret_cast<const char*>(&argc), sizeof argc);
  area += exe;
  area += '\0';
  // Pad to a word boundary, as the kernels that hand out such areas themselves do.
  while (area.size() % sizeof(void*) != 0) area += '\0';
  area += *cmdline;
  area += *environ;
  return area;
}

std::vector<RunningApplication> ProcProcessTable::runningApplications(
    std::string_view bundleIdentifier,
    const std::unordered_map<std::int32_t, std::string>& knownExecutables) const {
  std::map<std::string, std::optional<std::string>> identifiers;  // bundle -> its identifier
  std::vector<RunningApplication> apps;
  for (const auto& [pid, path] : knownExecutables) {
    std::optional<std::string> bundle = bundleOfExecutable(path);
    if (!bundle) continue;
    auto it = identifiers.find(*bundle);
    if (it == identifiers.end()) {
      it = identifiers.emplace(*bundle, bundleInfoString(*bundle, "CFBundleIdentifier")).first;
    }
    if (!it->second || *it->second != bundleIdentifier) continue;
    RunningApplication app;
    app.bundleIdentifier = it->second;
    app.processIdentifier = pid;
    app.executablePath = path;
    std::optional<ProcessStatus> status = statusOf(pid);
    app.isTerminated = !status || status->terminated;
    apps.push_back(std::move(app));
  }
  std::sort(apps.begin(), apps.end(), [](const RunningApplication& a, const RunningApplication& b) {
    return a.processIdentifier < b.processIdentifier;
  });
  return apps;
}

bool ProcProcessTable::exists(std::int32_t pid) const {
  return ::kill(pid, 0) == 0;
}

bool ProcProcessTable::sendSignal(std::int32_t pid, int signal,
                                  std::optional<std::uint64_t> startTime) const {
  if (pid < 1) return false;
  if (!startTime) return ::kill(pid, signal) == 0;
  // Open the process first, then check who it is: if the check passes, the descriptor
  // holds the very process that was checked, whatever happens to its id afterwards.
  int fd = pidfdOpen(pid);
  if (fd < 0 && errno != ENOSYS) return false;
  std::optional<ProcessStatus> status = statusOf(pid);
  if (!status || status->startTime != *startTime) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (fd < 0) return ::kill(pid, signal) == 0;  // a kernel without pidfds
  bool ok = pidfdSendSignal(fd, signal) == 0;
  ::close(fd);
  return ok;
}

std::shared_ptr<const ProcessTable> systemProcessTable() {
  static const auto table = std::make_shared<const ProcProcessTable>();
  return table;
}

}  // namespace halvane
