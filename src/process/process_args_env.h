#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

// A process's argument strings (starting with argument 0) and its environment.
struct ProcessArgsEnv {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;

  bool operator==(const ProcessArgsEnv&) const = default;
};

// Reads an argument area (see ProcessTable::argumentArea): absent when it holds 3 bytes or
// fewer or claims more than 4095 arguments. The executable path and its padding are skipped;
// an argument that is not UTF-8 is left out but still counts toward argc; an environment
// string that is not UTF-8, has no "=" or starts with "=" is dropped; of two strings with the
// same key the later one wins.
std::optional<ProcessArgsEnv> parseArgumentArea(std::string_view area);

}  // namespace halvane
