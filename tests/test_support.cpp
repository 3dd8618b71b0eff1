#include "tests/test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvane::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
  // mkdtemp replaces the X characters in the buffer itself, so path_ is taken from tmpl only
  // afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restores owner access first, since a test may have taken it away and removal would fail. The
  // error_code overloads keep exceptions out of the destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

SleepingChild::SleepingChild() {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    for (;;) pause();
  }
}

SleepingChild::~SleepingChild() {
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, because setenv may invalidate the pointer. An unset variable leaves
  // old_ empty, which makes the destructor unset it again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// Relies on lines_ being declared before capture_: the vector exists before the first record and
// outlives the capture.
LogCapture::LogCapture()
    : capture_([this](const zel_common::log::Record& r) {
        lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
      }) {}

bool LogCapture::contains(std::string_view text) const {
  for (const auto& l : lines_) {
    if (l.message.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<FixtureLine> fixture_lines(const std::string& name) {
  std::istringstream in(read_file(std::filesystem::path(QUORVANE_TEST_DATA) / name));
  std::vector<FixtureLine> out;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counts dropped lines too, so the number matches the file: a comment, a blank line and "x"
    // give {3, "x"}.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    out.push_back({number, line});
  }
  return out;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace quorvane::testing
