// Where the configuration store keeps its files and where the local sockets live.
// Every path is computed anew at each call, so a change of APP_NAME applies to the
// next call. Any thread may call these.
#pragma once

#include <filesystem>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace zel_common::config {

// A text setting behind a reader-writer lock.
class TextSetting {
 public:
  explicit TextSetting(std::string initial) : value_(std::move(initial)) {}
  std::string get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::string value_;
};

// Organisation identifier (reverse DNS, 11 characters) and application name ("Quorvane").
extern TextSetting ORG;
extern TextSetting APP_NAME;

inline constexpr std::string_view kDefaultOrg = "io.quorvane";
inline constexpr std::string_view kDefaultAppName = "Quorvane";

// Joins b onto a: b alone when it is absolute; a "/" between them when a is non-empty and
// does not end in one. Joining the empty path adds only a trailing "/".
std::filesystem::path join_path(const std::filesystem::path& a, const std::filesystem::path& b);

// $HOME when set and non-empty, else the password database entry of the real user.
std::optional<std::filesystem::path> home_dir();
std::string replace_spaces_with_dashes(std::string_view text);
// ~/Library/Application Support/<org>.<app>, spaces as dashes; none without a home.
std::optional<std::filesystem::path> project_config_dirs(std::string_view org,
                                                         std::string_view app);
// ~/Library/Preferences/<org>.<app>/ joined with p; the empty path without a home.
std::filesystem::path config_path(const std::filesystem::path& p);
std::filesystem::path with_toml_extension(const std::filesystem::path& path);
// <config dir>/<App><suffix>.toml
std::filesystem::path config_file_path(std::string_view suffix);
// ~/Library/Logs/<App>
std::filesystem::path log_path();
// /tmp/<App>, the directory of the local sockets.
std::filesystem::path ipc_directory();
// /tmp/<App>/ipc<postfix>. Creates /tmp/<App> with the sticky bit; returns the empty text
// when that directory is not one we may trust (a link, not a directory, another user's)
// or when the path is not valid UTF-8.
std::string ipc_path(std::string_view postfix);

// Same as ipc_path with the socket directory given, for tests.
std::string ipc_path_in(const std::filesystem::path& dir, std::string_view postfix);


}  // namespace zel_common::config
