#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/serial_queue.h"

namespace halvane {

// "YYYY-MM-DDTHH:MM:SS" followed by "+HH:MM", "-HH:MM" or "Z", for `offsetSeconds` east of UTC.
std::string formatInternetDateTime(Clock::WallTime time, long offsetSeconds);
// The same in the process's local time zone (the TZ variable, else /etc/localtime).
std::string formatLocalInternetDateTime(Clock::WallTime time);

// Appends the guard's English diagnostic lines to its log file, one line per call:
// "[" + local time + "] " + message + "\n". The caller only formats the line (and writes
// it to standard error when mirrored); the file is opened, appended and closed on the
// logger's own serial queue, so lines reach it whole and in submission order, and every
// file error is swallowed.
class Logger {
 public:
  using Location = std::function<std::filesystem::path()>;

  // The one instance, writing to GuardConfig::logFileURL() with the system clock.
  static Logger& shared();

  Logger(const Clock& clock, Location location);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(std::string_view message);

  // When set, every line is also written to standard error, at once, on the caller's thread.
  std::atomic<bool> mirrorToStderr{false};

  // Waits until every line submitted so far has been written (or dropped).
  void flush();

 private:
  const Clock& clock_;
  Location location_;
  SerialQueue queue_;
};

}  // namespace halvane
