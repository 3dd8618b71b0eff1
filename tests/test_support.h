// Helpers shared by the test executables: temporary directories and scoped environment.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libs/zel_common/src/logger.h"

namespace quorvane::testing {

// A fresh directory under the system temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it at scope exit.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Collects every log record issued while it lives.
class LogCapture {
 public:
  LogCapture();
  struct Line {
    zel_common::log::Level level;
    std::string target;
    std::string message;
  };
  const std::vector<Line>& lines() const { return lines_; }
  bool contains(std::string_view text) const;

 private:
  std::vector<Line> lines_;
  zel_common::log::ScopedCapture capture_;
};

// A child process that sleeps until it is destroyed (killed and reaped): a pid that names a
// live process other than this one.
class SleepingChild {
 public:
  SleepingChild();
  ~SleepingChild();
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::string read_file(const std::filesystem::path& path);

// One line of a wire fixture file under tests/data/ (comments "#..." and blank lines dropped).
struct FixtureLine {
  int number;
  std::string text;
};
// REQUIRES: name is relative to tests/data/, e.g. "ipc/roundtrip.txt".
std::vector<FixtureLine> fixture_lines(const std::string& name);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace quorvane::testing
