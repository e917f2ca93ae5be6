#include "config/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "platform/manual_executor.h"
#include "support/test_support.h"

namespace halvane {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// 2025-03-01T01:15:42Z
const Clock::WallTime kMarch1 =
    std::chrono::system_clock::time_point(std::chrono::seconds(1740791742));

TEST(TimestampTest, OffsetsAndUtc) {
  EXPECT_EQ(formatInternetDateTime(kMarch1, 8 * 3600), "2025-03-01T09:15:42+08:00");
  EXPECT_EQ(formatInternetDateTime(kMarch1, 0), "2025-03-01T01:15:42Z");
  EXPECT_EQ(formatInternetDateTime(kMarch1, -(3 * 3600 + 30 * 60)), "2025-02-28T21:45:42-03:30");
  EXPECT_EQ(formatInternetDateTime(kMarch1, 5 * 3600 + 45 * 60), "2025-03-01T07:00:42+05:45");
  // Fractions of a second are dropped, not rounded.
  EXPECT_EQ(formatInternetDateTime(kMarch1 + std::chrono::milliseconds(999), 0),
            "2025-03-01T01:15:42Z");
}

TEST(TimestampTest, LocalZoneFromTheEnvironment) {
  ScopedEnv env;
  env.set("TZ", "CST-8");
  tzset();
  EXPECT_EQ(formatLocalInternetDateTime(kMarch1), "2025-03-01T09:15:42+08:00");
  env.set("TZ", "UTC0");
  tzset();
  EXPECT_EQ(formatLocalInternetDateTime(kMarch1), "2025-03-01T01:15:42Z");
  env.unset("TZ");
  tzset();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TZ", "CST-8");
    tzset();
    clock_.setWall(kMarch1);
  }
  void TearDown() override {
    env_.unset("TZ");
    tzset();
  }
  std::filesystem::path file() const { return dir_ / "state" / "Logs" / "Halvane.log"; }

  TempDir dir_;
  ScopedEnv env_;
  ManualClock clock_;
};

TEST_F(LoggerTest, CreatesTheDirectoryAndFileAndAppends) {
  Logger logger(clock_, [this] { return file(); });
  logger.log("first");
  clock_.advance(std::chrono::seconds(1));
  logger.log("second\nline");
  logger.flush();
  EXPECT_EQ(testing::readFile(file()),
            "[2025-03-01T09:15:42+08:00] first\n[2025-03-01T09:15:43+08:00] second\nline\n");

  // Deleting the file while running: the next line starts a new one.
  std::filesystem::remove(file());
  logger.log("after delete");
  logger.flush();
  EXPECT_EQ(testing::readFile(file()), "[2025-03-01T09:15:43+08:00] after delete\n");
}

TEST_F(LoggerTest, MirrorsToStandardErrorOnlyWhenAsked) {
  Logger logger(clock_, [this] { return file(); });
  ::testing::internal::CaptureStderr();
  logger.log("quiet");
  logger.mirrorToStderr = true;
  logger.log("loud");
  logger.flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[2025-03-01T09:15:42+08:00] loud\n");
  EXPECT_EQ(testing::readFile(file()),
            "[2025-03-01T09:15:42+08:00] quiet\n[2025-03-01T09:15:42+08:00] loud\n");
}

TEST_F(LoggerTest, UnwritableLocationLosesLinesQuietly) {
  // A regular file where the Logs directory should be: nothing can be created below it.
  std::filesystem::create_directories(dir_ / "state");
  testing::writeFile(dir_ / "state" / "Logs", "not a directory");
  Logger logger(clock_, [this] { return file(); });
  logger.mirrorToStderr = true;
  ::testing::internal::CaptureStderr();
  logger.log("lost in the file, seen on stderr");
  logger.flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[2025-03-01T09:15:42+08:00] lost in the file, seen on stderr\n");
  EXPECT_EQ(testing::readFile(dir_ / "state" / "Logs"), "not a directory");
}

TEST_F(LoggerTest, TwoThreadsKeepWholeLinesInSubmissionOrder) {
  Logger logger(clock_, [this] { return file(); });
  constexpr int kPerThread = 2000;
  auto writer = [&](char tag) {
    for (int i = 0; i < kPerThread; ++i) logger.log(std::string(1, tag) + std::to_string(i));
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  logger.flush();

  std::istringstream lines(testing::readFile(file()));
  std::string line;
  int next[2] = {0, 0};
  int count = 0;
  const std::string prefix = "[2025-03-01T09:15:42+08:00] ";
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    std::string body = line.substr(prefix.size());
    int which = body[0] == 'a' ? 0 : 1;
    ASSERT_TRUE(body[0] == 'a' || body[0] == 'b') << line;
    // Each thread's lines arrive in the order that thread submitted them.
    ASSERT_EQ(body.substr(1), std::to_string(next[which])) << line;
    ++next[which];
    ++count;
  }
  EXPECT_EQ(count, 2 * kPerThread);
}

}  // namespace
}  // namespace halvane
