// A Platform whose answers are plain fields, for tests of code that asks the operating system.
#pragma once

#include <functional>
#include <map>

#include "src/platform/platform.h"

namespace quorvane::testing {

class FakePlatform final : public libquorvane::platform::Platform {
 public:
  std::optional<libquorvane::platform::PeerCredentials> peer;  // none: the read fails
  std::optional<uint32_t> console;
  std::map<int64_t, std::string> processes;
  int64_t pid = 100;
  uint32_t euid = 1000;
  std::optional<std::string> user_name;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> executable;

  tl::expected<libquorvane::platform::PeerCredentials, std::error_code> peer_credentials(
      int) const override {
    if (!peer) return tl::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    return *peer;
  }
  std::optional<uint32_t> console_uid() const override { return console; }
  std::optional<std::string> process_name(int64_t p) const override {
    auto it = processes.find(p);
    if (it == processes.end()) return std::nullopt;
    return it->second;
  }
  int64_t current_pid() const override { return pid; }
  uint32_t effective_uid() const override { return euid; }
  std::optional<std::filesystem::path> executable_path() const override { return executable; }
  std::optional<std::string> effective_user_name() const override { return user_name; }
  std::vector<std::string> process_arguments() const override { return args; }
  void terminate_app() const override {
    ++terminate_requests;
    if (on_request) on_request("terminate_app");
  }
  void relaunch_app() const override {
    ++relaunch_requests;
    if (on_request) on_request("relaunch_app");
  }
  mutable int terminate_requests = 0;
  mutable int relaunch_requests = 0;
  // Called with the request's name after each terminate or relaunch request is counted.
  std::function<void(const char*)> on_request;
};

}  // namespace quorvane::testing
