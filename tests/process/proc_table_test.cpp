// The Linux process table, launcher helpers and property-list reading on the real system.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cstring>
#include <future>

#include "platform/linux/info_plist.h"
#include "platform/linux/proc_process_table.h"
#include "stand_in_test.h"

namespace halvane::testing {
namespace {

using ProcTableTest = StandInTest;

TEST_F(ProcTableTest, ReadsOwnerParentPathAndArgumentArea) {
  ProcProcessTable table;
  TestProcess claude =
      start(bundle_.mainExecutable,
            options({"--first", "", "zweite ü"}, {{"HALVANE_ITEST", "a=b"}, {"EMPTY_ONE", ""}}));
  const pid_t pid = claude.pid();

  std::optional<std::vector<std::int32_t>> ids = table.processIds();
  ASSERT_TRUE(ids);
  EXPECT_THAT(*ids, ::testing::Contains(pid));
  EXPECT_THAT(*ids, ::testing::Contains(getpid()));
  EXPECT_EQ(table.ownerOf(pid), getuid());
  std::optional<ProcessStatus> status = table.statusOf(pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->parent, getpid());
  EXPECT_FALSE(status->terminated);
  EXPECT_EQ(table.executablePath(pid), bundle_.mainExecutable.string());

  std::optional<std::string> area = table.argumentArea(pid, std::nullopt);
  ASSERT_TRUE(area);
  std::optional<ProcessArgsEnv> info = parseArgumentArea(*area);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->argv,
            (std::vector<std::string>{bundle_.mainExecutable.string(), "--first", "", "zweite ü"}));
  EXPECT_EQ(info->env["HALVANE_ITEST"], "a=b");
  EXPECT_EQ(info->env.at("EMPTY_ONE"), "");

  EXPECT_FALSE(table.executablePath(-5));
  EXPECT_FALSE(table.argumentArea(0, std::nullopt));
}

TEST_F(ProcTableTest, AReplacedExecutableKeepsItsPath) {
  ProcProcessTable table;
  TestProcess claude = start(bundle_.mainExecutable);
  std::filesystem::remove(bundle_.mainExecutable);  // as an update replaces it
  EXPECT_EQ(table.executablePath(claude.pid()), bundle_.mainExecutable.string());
}

TEST_F(ProcTableTest, ApplicationsByBundleIdentifierWithZombiesTerminated) {
  ProcProcessTable table;
  TestProcess claude = start(bundle_.mainExecutable);
  TestProcess renderer = start(bundle_.rendererHelper);
  TestProcess old = start(bundle_.oldCopyExecutable);
  std::unordered_map<std::int32_t, std::string> known{
      {claude.pid(), bundle_.mainExecutable.string()},
      {renderer.pid(), bundle_.rendererHelper.string()},
      {old.pid(), bundle_.oldCopyExecutable.string()},
      {getpid(), "/usr/bin/whatever"}};

  std::vector<RunningApplication> apps =
      table.runningApplications("com.anthropic.claudefordesktop", known);
  ASSERT_EQ(apps.size(), 1U);
  EXPECT_EQ(apps[0].processIdentifier, claude.pid());
  EXPECT_EQ(apps[0].bundleIdentifier, "com.anthropic.claudefordesktop");
  EXPECT_EQ(apps[0].executablePath, bundle_.mainExecutable.string());
  EXPECT_FALSE(apps[0].isTerminated);

  // Killed but not reaped: a zombie is listed as terminated.
  ASSERT_EQ(::kill(claude.pid(), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return procStat(claude.pid())->state == 'Z'; }));
  apps = table.runningApplications("com.anthropic.claudefordesktop", known);
  ASSERT_EQ(apps.size(), 1U);
  EXPECT_TRUE(apps[0].isTerminated);
  EXPECT_TRUE(table.exists(claude.pid()));
}

TEST_F(ProcTableTest, SignalsAndArgumentsByStartTimeOnlyReachTheProcessThatStartedThen) {
  ProcProcessTable table;
  TestProcess claude = start(bundle_.mainExecutable);
  const pid_t pid = claude.pid();
  const std::uint64_t start = table.statusOf(pid)->startTime;
  EXPECT_FALSE(table.sendSignal(pid, SIGSTOP, start + 1));
  EXPECT_NE(procStat(pid)->state, 'T');
  EXPECT_TRUE(table.sendSignal(pid, SIGSTOP, start));
  EXPECT_TRUE(waitUntil([&] { return procStat(pid)->state == 'T'; }));
  EXPECT_TRUE(table.sendSignal(pid, SIGCONT, std::nullopt));
  // The argument area is read only from the process that started then.
  EXPECT_FALSE(table.argumentArea(pid, start + 1));
  std::optional<std::string> area = table.argumentArea(pid, start);
  ASSERT_TRUE(area);
  EXPECT_EQ(parseArgumentArea(*area)->argv,
            std::vector<std::string>{bundle_.mainExecutable.string()});
  claude.kill();
  EXPECT_FALSE(table.argumentArea(pid, start));
  EXPECT_FALSE(table.sendSignal(pid, 0, start));
  EXPECT_FALSE(table.exists(pid));
}

TEST(ProcStat, ParsesCommandNamesWithSpacesAndParentheses) {
  std::string line = "123 (a) b (c)) S 77 123 123 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 98765 0 0";
  std::optional<ProcessStatus> status = parseProcStat(line);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, 'S');
  EXPECT_EQ(status->parent, 77);
  EXPECT_EQ(status->startTime, 98765U);
  EXPECT_TRUE(parseProcStat("1 (x) Z 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 5")->terminated);
  EXPECT_FALSE(parseProcStat("1 (x) S 0 0"));
  EXPECT_FALSE(parseProcStat("garbage"));
}

TEST(InfoPlist, ReadsStringValues) {
  const std::string plist =
      "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
      "<key>CFBundleName</key>\n  <string>A &amp; B &#x4E2D;&#25991;</string>\n"
      "<key>CFBundleVersion</key><integer>3</integer>\n"
      "<key>CFBundleIdentifier</key><string>com.anthropic.claudefordesktop</string>\n"
      "</dict></plist>\n";
  EXPECT_EQ(plistStringValue(plist, "CFBundleName"), "A & B 中文");
  EXPECT_EQ(plistStringValue(plist, "CFBundleIdentifier"), "com.anthropic.claudefordesktop");
  EXPECT_FALSE(plistStringValue(plist, "CFBundleVersion"));
  EXPECT_FALSE(plistStringValue(plist, "CFBundleExecutable"));
  EXPECT_FALSE(plistStringValue("bplist00\x01\x02", "CFBundleIdentifier"));
}

// Any bundle a process runs from has its Info.plist read during the scan: a FIFO in its place
// must not block the guard.
TEST_F(ProcTableTest, AnInfoPlistThatIsNotARegularFileIsNotRead) {
  std::filesystem::remove(bundle_.infoPlist);
  ASSERT_EQ(mkfifo(bundle_.infoPlist.c_str(), 0644), 0);
  auto reading = std::async(std::launch::async,
                            [&] { return bundleInfoString(bundle_.app, "CFBundleIdentifier"); });
  if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let the blocked reader go, so that the test can end.
    int fd = ::open(bundle_.infoPlist.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "reading a FIFO Info.plist blocked";
  }
  EXPECT_FALSE(reading.get());
  EXPECT_EQ(bundleExecutable(bundle_.app), bundle_.mainExecutable);
}

TEST_F(ProcTableTest, BundleExecutableStaysInsideTheBundle) {
  EXPECT_EQ(bundleExecutable(bundle_.app), bundle_.mainExecutable);
  auto withExecutable = [&](const std::string& name) {
    writeFile(bundle_.infoPlist, "<plist><dict><key>CFBundleExecutable</key><string>" + name +
                                     "</string></dict></plist>");
    return bundleExecutable(bundle_.app);
  };
  EXPECT_EQ(withExecutable("Claude Beta"), bundle_.app / "Contents/MacOS/Claude Beta");
  EXPECT_EQ(withExecutable("../../../../bin/sh"), bundle_.mainExecutable);
  EXPECT_EQ(withExecutable(".."), bundle_.mainExecutable);
  EXPECT_EQ(withExecutable(""), bundle_.mainExecutable);
}

}  // namespace
}  // namespace halvane::testing

namespace halvane::testing {
namespace {

// A process caught inside exec already shows its new executable but not yet its arguments and
// environment (the kernel sets them up a moment later), and a kernel thread has none. Such an
// area must read as unreadable, never as a program started without arguments: that would make
// a safely launched Claude look unsafe in the instant after its launch.
TEST(ProcTableRoot, AnEmptyCommandLineIsNoArgumentAreaYet) {
  TempDir root;
  std::filesystem::create_directories(root / "4242");
  writeFile(root / "4242" / "stat",
            "4242 (Claude) R 1 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 777 0 0");
  writeFile(root / "4242" / "cmdline", "");
  writeFile(root / "4242" / "environ", "");
  ProcProcessTable table(root.path());
  EXPECT_EQ(table.argumentArea(4242, std::nullopt), std::nullopt);

  writeFile(root / "4242" / "cmdline", std::string("Claude\0", 7));
  std::optional<std::string> area = table.argumentArea(4242, std::nullopt);
  ASSERT_TRUE(area);
  std::uint32_t argc = 0;
  std::memcpy(&argc, area->data(), sizeof argc);
  EXPECT_EQ(argc, 1u);
}

}  // namespace
}  // namespace halvane::testing
