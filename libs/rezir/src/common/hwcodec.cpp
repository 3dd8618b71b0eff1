#include "libs/rezir/src/common/hwcodec.h"

#include <signal.h>

#include <system_error>
#include <thread>
#include <utility>

#include "libs/zel_common/src/config/config_file.h"
#include "libs/zel_common/src/config/config_paths.h"
#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/config/toml_writer.h"
#include "libs/zel_common/src/logger.h"

namespace rezir::common::hwcodec {

namespace {

constexpr std::string_view kTarget = "rezir::common::hwcodec";

using zel_common::platform::ExitStatus;

}  // namespace

// The reader hands out only valid UTF-8 texts, which TOML can hold.
std::string hwcodec_file_text(const HwCodecConfig& config) {
  zel_common::config::TomlWriter w;
  // The pretty text is made twice in pieces rather than held whole beside the file's text:
  // a record can be as large as a frame.
  w.string_in_pieces("config", [&](const zel_common::config::TomlWriter::PieceSink& sink) {
    write_pretty_json_pieces(config, sink);
  });
  return w.take_text();
}

// ---- keeper ----

HwCodecConfigKeeper::HwCodecConfigKeeper(std::function<std::filesystem::path()> file_path)
    : file_path_(std::move(file_path)) {}

void HwCodecConfigKeeper::set_hwcodec_config(std::string json) {
  // A probe that sends something unreadable still counts as having answered.
  HwCodecConfig config = HwCodecConfig::deserialize(json).value_or(HwCodecConfig{});
  std::string().swap(json);
  LOG_INFO(kTarget, "set hwcodec config");
  LOG_DEBUG(kTarget, "{}", config.fmt_bounded());
  // Logs its own failure; the record is kept in memory all the same.
  (void)zel_common::config::store_config_file(kHwcodecSuffix, file_path_(),
                                              hwcodec_file_text(config));
  {
    std::lock_guard lock(config_mutex_);
    current_hwcodec_config_ = std::move(config);
  }
  std::lock_guard lock(flag_mutex_);
  set_by_ipc_ = true;
}

std::optional<HwCodecConfig> HwCodecConfigKeeper::get_hwcodec_config() const {
  if (!is_hwcodec_config_set_by_ipc()) return std::nullopt;
  std::lock_guard lock(config_mutex_);
  return current_hwcodec_config_;
}

void HwCodecConfigKeeper::remove_leftover_temp_files() const {
  zel_common::config::remove_leftover_temp_siblings(file_path_());
}

bool HwCodecConfigKeeper::is_hwcodec_config_set_by_ipc() const {
  std::lock_guard lock(flag_mutex_);
  return set_by_ipc_;
}

// ---- probe ----

HwCodecCheck::Env HwCodecCheck::system_env(std::function<std::string(std::string_view)> get_option,
                                           std::function<bool()> is_set_by_ipc) {
  Env env;
  env.get_option = std::move(get_option);
  env.is_set_by_ipc = std::move(is_set_by_ipc);
  env.processes = &zel_common::platform::default_process_control();
  // sleep_for resumes an interrupted sleep for the time that is left.
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  return env;
}

HwCodecCheck::HwCodecCheck(Env env) : env_(std::move(env)) {}

void HwCodecCheck::start_hwcodec_check() {
  if (env_.get_option("enable-hwcodec") == "N") return;
  if (env_.is_set_by_ipc()) return;
  std::call_once(launched_, [this] {
    // Caught inside, so that a thread the system refuses still counts as the one check
    // (call_once would let a throwing call be tried again).
    try {
      env_.start_thread([this] { run_hwcodec_check_process(); });
    } catch (const std::system_error& e) {
      LOG_ERROR(kTarget, "Failed to start the hwcodec check thread: {}", e.what());
    }
  });
}

std::optional<ExitStatus> HwCodecCheck::poll(pid_t pid, bool& gone) {
  auto r = env_.processes->try_wait(pid);
  if (r) return *r;
  // Someone else collected the child; its pid may already name another process.
  if (r.error().code == std::errc::no_child_process) gone = true;
  return std::nullopt;
}

void HwCodecCheck::run_hwcodec_check_process() {
  const auto exe = env_.processes->executable_path();
  if (!exe || !exe->has_filename()) return;
  const auto child = env_.processes->spawn(*exe, {std::string(kCheckHwcodecArg)});
  if (!child) return;
  const pid_t pid = *child;

  std::optional<ExitStatus> status;
  bool gone = false;
  for (int i = 0; i < env_.timings.polls && !status && !gone; ++i) {
    env_.sleep(env_.timings.poll_interval);
    status = poll(pid, gone);
  }
  if (!status && !gone) {
    if (auto killed = env_.processes->signal(pid, SIGKILL); !killed) {
      LOG_TOLERATED(kTarget, killed.error().debug_string());
    }
  }
  env_.sleep(env_.timings.after_kill);

  // A status already collected must not be asked for again: the pid is no longer ours.
  if (!status) {
    auto r = env_.processes->try_wait(pid);
    if (!r) {
      LOG_ERROR(kTarget, "Check hwcodec config, error attempting to wait: {}", r.error().message());
      return;
    }
    status = *r;
  }
  if (status) {
    LOG_INFO(kTarget, "Check hwcodec config, exit with: {}", status->display());
    return;
  }
  LOG_INFO(kTarget, "Check hwcodec config, status not ready yet, let's really wait");
  const auto waited = env_.processes->wait(pid);
  LOG_INFO(kTarget, "Check hwcodec config, wait result: {}",
           waited ? waited->debug() : waited.error().debug_string());
}

// ---- process-wide ----

HwCodecConfigKeeper& hwcodec_keeper() {
  static HwCodecConfigKeeper* const keeper = new HwCodecConfigKeeper(
      [] { return zel_common::config::config_file_path(kHwcodecSuffix); });
  return *keeper;
}

HwCodecCheck& hwcodec_check() {
  // Never destroyed: the detached probe thread may outlive main.
  static HwCodecCheck* const check = new HwCodecCheck(HwCodecCheck::system_env(
      [](std::string_view key) { return zel_common::config::get_option(key); },
      [] { return hwcodec_keeper().is_hwcodec_config_set_by_ipc(); }));
  return *check;
}

void set_hwcodec_config(std::string json) {
  hwcodec_keeper().set_hwcodec_config(std::move(json));
}

std::optional<HwCodecConfig> get_hwcodec_config() {
  return hwcodec_keeper().get_hwcodec_config();
}

bool is_hwcodec_config_set_by_ipc() {
  return hwcodec_keeper().is_hwcodec_config_set_by_ipc();
}

void start_hwcodec_check() {
  hwcodec_check().start_hwcodec_check();
}

void run_hwcodec_check_process() {
  hwcodec_check().run_hwcodec_check_process();
}

}  // namespace rezir::common::hwcodec
