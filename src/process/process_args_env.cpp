#include "process/process_args_env.h"

#include <cstdint>
#include <cstring>

#include "process/utf8.h"

namespace halvane {

std::optional<ProcessArgsEnv> parseArgumentArea(std::string_view area) {
  const std::size_t len = area.size();
  if (len <= 3) return std::nullopt;
  std::uint32_t argc = 0;
  std::memcpy(&argc, area.data(), sizeof argc);
  if (argc > 4095) return std::nullopt;

  // The executable path, then the NUL padding after it.
  std::size_t pos = 4;
  if (len >= 5 && area[4] != '\0') {
    std::size_t nul = area.find('\0', 5);
    pos = nul == std::string_view::npos ? len : nul;
  }
  while (pos < len && area[pos] == '\0') ++pos;

  auto stringAt = [&](std::size_t start) {
    std::size_t nul = area.find('\0', start);
    std::size_t end = nul == std::string_view::npos ? len : nul;
    return area.substr(start, end - start);
  };

  ProcessArgsEnv result;
  for (std::uint32_t i = 0; i < argc && pos < len; ++i) {
    std::string_view arg = stringAt(pos);
    if (isValidUtf8(arg)) result.argv.emplace_back(arg);
    pos += arg.size() + 1;
  }

  while (pos < len) {
    while (pos < len && area[pos] == '\0') ++pos;
    if (pos >= len) break;
    std::string_view entry = stringAt(pos);
    pos += entry.size() + 1;
    if (!isValidUtf8(entry)) continue;
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    result.env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return result;
}

}  // namespace halvane
