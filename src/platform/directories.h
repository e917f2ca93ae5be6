#pragma once

#include <filesystem>

namespace halvane {

// The user's standard directories, read from the environment on every call.
// Home: $HOME, else the password database's entry for this user.
std::filesystem::path homeDirectory();
// Where applications keep their settings: $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path applicationSupportDirectory();
// Where applications keep state such as logs: $XDG_STATE_HOME, else ~/.local/state.
std::filesystem::path libraryDirectory();

}  // namespace halvane
