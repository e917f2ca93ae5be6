#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvane {

// The modes the first command-line argument selects.
enum class Mode {
  help,
  check,
  watch,
  launchSafe,
  kill,
  installAutostart,
  uninstallAutostart,
  menuBar,
  unrecognised,
};

// Picks the mode from the arguments (without the program path). Only the first argument
// counts; matching is exact and case-sensitive. No argument, or one beginning with "-psn_"
// (a launcher's process serial number), is the menu-bar application.
Mode modeFor(const std::vector<std::string>& args);

// The fourteen-line usage text, each line ended by a line feed.
std::string usageText();

// The whole program: loads (and so rewrites) the configuration, dispatches on the first
// argument and returns the exit code.
int runMain(const std::vector<std::string>& args);

}  // namespace halvane
