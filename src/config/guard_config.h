#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/policy_mode.h"

namespace halvane {

// The guard's whole set of user settings. A plain value: every holder has its own copy.
// The configuration imposes no ranges; the code that uses a value applies its own floors.
struct GuardConfig {
  bool enabled = true;
  PolicyMode policyMode = PolicyMode::tunRequired;
  double pollIntervalSeconds = 1.0;
  bool checkEgressRegion = true;
  double egressCheckIntervalSeconds = 30.0;
  std::vector<std::string> blockedCountries{"CN", "HK", "MO", "RU", "BY", "KP", "IR", "SY", "CU"};
  bool blockOnEgressError = false;
  bool requireSafeLaunch = true;
  bool autoRelaunchSafely = true;
  bool closeClaudeOnPowerOff = true;
  std::int64_t freezeGraceSeconds = 5;
  bool guardClaudeCLI = false;
  bool playSoundOnKill = true;
  std::string claudeAppPath = "/Applications/Claude.app";

  bool operator==(const GuardConfig&) const = default;

  // Reads configFileURL(), falls back to the defaults when it is missing or unreadable,
  // and always writes the result back in canonical form. Never fails.
  static GuardConfig load();

  // Writes this configuration to configFileURL() atomically, after creating the standard
  // directory. A failure is logged ("Failed to save config: ...") and not reported.
  void save() const;

  // The canonical file form: all fourteen keys, sorted, pretty-printed, with a final line feed.
  std::string encode() const;
  // Strict decoding: absent when the text is not a JSON object, a value has the wrong type,
  // the policy is not exactly a known raw value, or freezeGraceSeconds is not integral.
  // Missing keys and nulls take the defaults; unknown keys are ignored.
  static std::optional<GuardConfig> decode(std::string_view text);

  // The standard directory: "Halvane" in the user's application-support directory.
  static std::filesystem::path configDirURL();
  // $HALVANE_CONFIG when set and not empty, else config.json in configDirURL().
  static std::filesystem::path configFileURL();
  // Logs/Halvane.log in the user's library directory; not moved by HALVANE_CONFIG.
  static std::filesystem::path logFileURL();
};

}  // namespace halvane
