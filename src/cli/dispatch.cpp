#include "cli/dispatch.h"

#include <unistd.h>

#include <array>
#include <cstdio>

#include "config/guard_config.h"
#include "config/logger.h"
#include "process/claude_process_manager.h"

namespace halvane {

namespace {

struct Row {
  std::string_view argument;
  Mode mode;
};

// In the order of precedence; the first match wins.
constexpr std::array<Row, 9> kTable{{
    {"--help", Mode::help},
    {"-h", Mode::help},
    {"--check", Mode::check},
    {"--watch", Mode::watch},
    {"--cli", Mode::watch},
    {"--launch-safe", Mode::launchSafe},
    {"--kill", Mode::kill},
    {"--install-autostart", Mode::installAutostart},
    {"--uninstall-autostart", Mode::uninstallAutostart},
}};

// Writes all of `text` to `fd` with as few calls as the system allows.
void writeOut(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One usage line: two spaces, the program name, then " " + option padded to `width`.
std::string optionLine(std::string_view option, std::size_t width, std::string_view description) {
  std::string field = " ";
  if (!option.empty()) field += option;
  if (field.size() < width) field.append(width - field.size(), ' ');
  return "  Halvane" + field + std::string(description) + "\n";
}

// A mode whose part of the guard this build does not contain says so and fails, rather
// than pretend it ran.
int notAvailable(std::string_view argument) {
  std::string message = "此版本尚未提供该模式: " + std::string(argument) + "\n";
  writeOut(STDERR_FILENO, message);
  return 1;
}

}  // namespace

Mode modeFor(const std::vector<std::string>& args) {
  if (args.empty()) return Mode::menuBar;
  const std::string& first = args.front();
  for (const Row& row : kTable) {
    if (first == row.argument) return row.mode;
  }
  if (first.starts_with("-psn_")) return Mode::menuBar;
  return Mode::unrecognised;
}

std::string usageText() {
  std::string text;
  text += "Halvane v1.2 - 防止 Claude.app 在无代理、非安全启动或受限地区出口下运行\n";
  text += "\n";
  text += "用法:\n";
  text += optionLine("", 16, "启动菜单栏守护程序（默认）");
  text +=
      optionLine("--check", 16, "单次检测代理、启动方式与 Claude 出口（退出码 0=安全, 1=禁止）");
  text += optionLine("--watch", 16, "前台命令行守护模式（无菜单栏图标，日志输出到 stderr）");
  text += optionLine("--launch-safe", 16, "校验代理后以“强制走代理端口”参数启动 Claude.app");
  text += optionLine("--kill", 16, "立即强制停止所有 Claude.app 进程");
  text += optionLine("--install-autostart", 24, "安装开机自启 LaunchAgent");
  text += optionLine("--uninstall-autostart", 24, "卸载开机自启 LaunchAgent");
  text += optionLine("--help", 16, "显示帮助");
  text += "\n";
  text += "配置文件: " + GuardConfig::configFileURL().string() + "\n";
  text += "日志文件: " + GuardConfig::logFileURL().string() + "\n";
  return text;
}

int runMain(const std::vector<std::string>& args) {
  GuardConfig config = GuardConfig::load();
  int code = 0;
  switch (modeFor(args)) {
    case Mode::help:
      writeOut(STDOUT_FILENO, usageText());
      code = 0;
      break;
    case Mode::unrecognised:
      writeOut(STDERR_FILENO, "未知参数: " + args.front() + "\n");
      writeOut(STDOUT_FILENO, usageText());
      code = 2;
      break;
    case Mode::kill: {
      Logger::shared().mirrorToStderr = true;
      std::vector<MatchedProcess> killed =
          ClaudeProcessManager().forceKillClaude(config, {}, "CLI --kill");
      writeOut(STDOUT_FILENO, "已终止 " + std::to_string(killed.size()) + " 个 Claude 进程\n");
      code = 0;
      break;
    }
    case Mode::watch:
      Logger::shared().mirrorToStderr = true;
      code = notAvailable(args.front());
      break;
    case Mode::check:
    case Mode::launchSafe:
    case Mode::installAutostart:
    case Mode::uninstallAutostart:
      code = notAvailable(args.front());
      break;
    case Mode::menuBar:
      code = notAvailable(args.empty() ? "(菜单栏)" : args.front());
      break;
  }
  // Lines still queued for the log file would be lost at exit; let them land first.
  Logger::shared().flush();
  return code;
}

}  // namespace halvane
