#pragma once

#include <cstdint>
#include <string>

namespace halvane {

// A process found as Claude's (or as its updater's).
struct MatchedProcess {
  std::int32_t pid = 0;
  // The executable's path; "<unknown>" when none is known, "<frozen>" for a process that was
  // killed only because the caller named it.
  std::string path;

  bool operator==(const MatchedProcess&) const = default;
};

}  // namespace halvane
