#include "config/logger.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "config/guard_config.h"
#include "platform/files.h"

namespace halvane {

std::string formatInternetDateTime(Clock::WallTime time, long offsetSeconds) {
  std::time_t shifted = std::chrono::system_clock::to_time_t(time) + offsetSeconds;
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char buffer[40];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string text(buffer, static_cast<std::size_t>(n));
  long minutes = offsetSeconds / 60;
  if (minutes == 0) return text + "Z";
  char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  return text + buffer;
}

std::string formatLocalInternetDateTime(Clock::WallTime time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&t, &local);
  return formatInternetDateTime(time, local.tm_gmtoff);
}

Logger& Logger::shared() {
  // Never destroyed: threads may log while the process exits.
  static Logger* logger =
      new Logger(SystemClock::instance(), [] { return GuardConfig::logFileURL(); });
  return *logger;
}

Logger::Logger(const Clock& clock, Location location)
    : clock_(clock), location_(std::move(location)), queue_("com.norrit.halvane.logger") {
  tzset();
}

Logger::~Logger() {
  flush();
}

void Logger::log(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 32);
  line += '[';
  line += formatLocalInternetDateTime(clock_.wallNow());
  line += "] ";
  line += message;
  line += '\n';

  if (mirrorToStderr.load(std::memory_order_relaxed)) {
    // One write, so that a line never interleaves with another thread's.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }

  queue_.async([this, line = std::move(line)] {
    std::filesystem::path file = location_();
    (void)createDirectories(file.parent_path());
    (void)appendToFile(file, line);
  });
}

void Logger::flush() {
  queue_.sync([] {});
}

}  // namespace halvane
