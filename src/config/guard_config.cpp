#include "config/guard_config.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/logger.h"
#include "platform/directories.h"
#include "platform/files.h"

namespace halvane {

namespace {

using nlohmann::json;

// Reads one optional key. Missing and null keep the default; a present value of the
// wrong type makes the whole decode fail.
class Reader {
 public:
  explicit Reader(const json& object) : object_(object) {}
  bool ok() const { return ok_; }

  template <typename Convert>
  void read(const char* key, Convert convert) {
    if (!ok_) return;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return;
    ok_ = convert(*it);
  }

 private:
  const json& object_;
  bool ok_ = true;
};

bool readBool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool readDouble(const json& v, double& out) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  if (!std::isfinite(d)) return false;
  out = d;
  return true;
}

bool readInteger(const json& v, std::int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_float()) {
    // 5.0 is the integer 5; 5.5 or a value beyond the 64-bit range is not an integer.
    double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2233720368547758e18 ||
        d >= 9.2233720368547758e18) {
      return false;
    }
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

bool readString(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

}  // namespace

std::string GuardConfig::encode() const {
  // nlohmann's object is an ordered map, so the keys come out sorted.
  json j = json::object();
  j["enabled"] = enabled;
  j["policyMode"] = std::string(rawValue(policyMode));
  j["pollIntervalSeconds"] = pollIntervalSeconds;
  j["checkEgressRegion"] = checkEgressRegion;
  j["egressCheckIntervalSeconds"] = egressCheckIntervalSeconds;
  j["blockedCountries"] = blockedCountries;
  j["blockOnEgressError"] = blockOnEgressError;
  j["requireSafeLaunch"] = requireSafeLaunch;
  j["autoRelaunchSafely"] = autoRelaunchSafely;
  j["closeClaudeOnPowerOff"] = closeClaudeOnPowerOff;
  j["freezeGraceSeconds"] = freezeGraceSeconds;
  j["guardClaudeCLI"] = guardClaudeCLI;
  j["playSoundOnKill"] = playSoundOnKill;
  j["claudeAppPath"] = claudeAppPath;
  // A string set in memory may not be valid UTF-8; replace bad bytes rather than fail.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<GuardConfig> GuardConfig::decode(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;

  GuardConfig c;
  Reader r(j);
  r.read("enabled", [&](const json& v) { return readBool(v, c.enabled); });
  r.read("policyMode", [&](const json& v) {
    if (!v.is_string()) return false;
    auto mode = policyModeFromRawValue(v.get_ref<const std::string&>());
    if (!mode) return false;
    c.policyMode = *mode;
    return true;
  });
  r.read("pollIntervalSeconds",
         [&](const json& v) { return readDouble(v, c.pollIntervalSeconds); });
  r.read("checkEgressRegion", [&](const json& v) { return readBool(v, c.checkEgressRegion); });
  r.read("egressCheckIntervalSeconds",
         [&](const json& v) { return readDouble(v, c.egressCheckIntervalSeconds); });
  r.read("blockedCountries", [&](const json& v) {
    if (!v.is_array()) return false;
    std::vector<std::string> list;
    for (const json& item : v) {
      if (!item.is_string()) return false;
      list.push_back(item.get<std::string>());
    }
    c.blockedCountries = std::move(list);
    return true;
  });
  r.read("blockOnEgressError", [&](const json& v) { return readBool(v, c.blockOnEgressError); });
  r.read("requireSafeLaunch", [&](const json& v) { return readBool(v, c.requireSafeLaunch); });
  r.read("autoRelaunchSafely", [&](const json& v) { return readBool(v, c.autoRelaunchSafely); });
  r.read("closeClaudeOnPowerOff",
         [&](const json& v) { return readBool(v, c.closeClaudeOnPowerOff); });
  r.read("freezeGraceSeconds", [&](const json& v) { return readInteger(v, c.freezeGraceSeconds); });
  r.read("guardClaudeCLI", [&](const json& v) { return readBool(v, c.guardClaudeCLI); });
  r.read("playSoundOnKill", [&](const json& v) { return readBool(v, c.playSoundOnKill); });
  r.read("claudeAppPath", [&](const json& v) { return readString(v, c.claudeAppPath); });
  if (!r.ok()) return std::nullopt;
  return c;
}

GuardConfig GuardConfig::load() {
  GuardConfig config;
  if (auto text = readWholeFile(configFileURL())) {
    if (auto decoded = decode(*text)) config = std::move(*decoded);
  }
  config.save();
  return config;
}

void GuardConfig::save() const {
  FileResult result = createDirectories(configDirURL());
  if (result.ok) result = writeFileAtomically(configFileURL(), encode());
  if (!result.ok) Logger::shared().log("Failed to save config: " + result.error);
}

std::filesystem::path GuardConfig::configDirURL() {
  return applicationSupportDirectory() / "Halvane";
}

std::filesystem::path GuardConfig::configFileURL() {
  const char* override = std::getenv("HALVANE_CONFIG");
  if (override != nullptr && override[0] != '\0') return override;
  return configDirURL() / "config.json";
}

std::filesystem::path GuardConfig::logFileURL() {
  return libraryDirectory() / "Logs" / "Halvane.log";
}

}  // namespace halvane
