#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvane::testing {

// Tests that need root (network namespaces, other users' processes) skip outside CI and
// fail inside it (CI=true), where a skip would hide a missing check.
bool runningAsRoot();
#define HALVANE_REQUIRE_ROOT()                                                   \
  do {                                                                           \
    if (!::halvane::testing::runningAsRoot()) {                                  \
      if (::halvane::testing::inCI()) FAIL() << "this test needs root under CI"; \
      GTEST_SKIP() << "needs root";                                              \
    }                                                                            \
  } while (0)
bool inCI();

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets environment variables for the life of the object and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

struct RunResult {
  int exitCode = -1;  // the exit status, or 128 + signal
  std::string out;
  std::string err;
};

// What posix_spawn needs to start `program` with `args` and the current environment plus
// `env` (a value of std::nullopt removes the variable). The pointers live with the object.
class SpawnArguments {
 public:
  SpawnArguments(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env);
  SpawnArguments(const SpawnArguments&) = delete;
  SpawnArguments& operator=(const SpawnArguments&) = delete;
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> argStrings_;
  std::vector<std::string> envStrings_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Runs `program` with `args` to completion with the current environment plus `env`
// (a value of std::nullopt removes the variable), capturing both output streams.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env = {});

// The built Halvane executable.
std::string halvaneBinary();

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);

}  // namespace halvane::testing
