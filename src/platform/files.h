#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

// Small file operations with errors as values. An error is a readable sentence that names
// the path and the system's reason.
struct FileResult {
  bool ok = true;
  std::string error;
};

// The whole content of a regular file; absent when it cannot be read (missing, a directory,
// no permission) or holds more than `maxBytes`. Whatever sits at the path, the call never
// blocks on it: a FIFO or a device in a file's place is not read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path,
                                         std::size_t maxBytes = SIZE_MAX);

// Creates `dir` and any missing parents; an existing directory is no error.
FileResult createDirectories(const std::filesystem::path& dir);

// Replaces `path` with `bytes` so that a reader sees the old file or the new one, never a
// part: a temporary file in the same directory is written, flushed to disk and renamed over
// the target. The temporary file is removed on failure.
FileResult writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Appends `bytes` with one write to `path`, creating the file (mode 0644) when missing.
FileResult appendToFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace halvane
