#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvane {
namespace {

TEST(DispatchTest, FirstArgumentPicksTheMode) {
  const struct {
    std::vector<std::string> args;
    Mode mode;
  } cases[] = {
      {{}, Mode::menuBar},
      {{"-psn_0_12345"}, Mode::menuBar},
      {{"-psn_"}, Mode::menuBar},
      {{"--help"}, Mode::help},
      {{"-h"}, Mode::help},
      {{"--check"}, Mode::check},
      {{"--check", "--kill"}, Mode::check},  // only the first argument counts
      {{"--watch"}, Mode::watch},
      {{"--cli"}, Mode::watch},
      {{"--launch-safe"}, Mode::launchSafe},
      {{"--kill", "--help"}, Mode::kill},
      {{"--install-autostart"}, Mode::installAutostart},
      {{"--uninstall-autostart"}, Mode::uninstallAutostart},
      {{"--HELP"}, Mode::unrecognised},
      {{"help"}, Mode::unrecognised},
      {{"-help"}, Mode::unrecognised},
      {{"--check="}, Mode::unrecognised},
      {{""}, Mode::unrecognised},
      {{"-psn"}, Mode::unrecognised},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(modeFor(c.args), c.mode) << shown;
  }
}

TEST(DispatchTest, UsageTextByteForByte) {
  testing::ScopedEnv env;
  env.set("HALVANE_CONFIG", "/some/where/config.json");
  env.set("XDG_STATE_HOME", "/state");
  const std::string expected =
      "Halvane v1.2 - 防止 Claude.app 在无代理、非安全启动或受限地区出口下运行\n"
      "\n"
      "用法:\n"
      "  Halvane                启动菜单栏守护程序（默认）\n"
      "  Halvane --check        单次检测代理、启动方式与 Claude 出口（退出码 0=安全, 1=禁止）\n"
      "  Halvane --watch        前台命令行守护模式（无菜单栏图标，日志输出到 stderr）\n"
      "  Halvane --launch-safe  校验代理后以“强制走代理端口”参数启动 Claude.app\n"
      "  Halvane --kill         立即强制停止所有 Claude.app 进程\n"
      "  Halvane --install-autostart    安装开机自启 LaunchAgent\n"
      "  Halvane --uninstall-autostart  卸载开机自启 LaunchAgent\n"
      "  Halvane --help         显示帮助\n"
      "\n"
      "配置文件: /some/where/config.json\n"
      "日志文件: /state/Logs/Halvane.log\n";
  EXPECT_EQ(usageText(), expected);
}

}  // namespace
}  // namespace halvane
