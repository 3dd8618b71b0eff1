// The hardware-codec configuration on the service's side: the record that a probe child
// reports over IPC, kept in memory, served to whoever asks and stored in the "_hwcodec"
// file; and the probe child itself, started at most once per process and given a bounded
// time before it is killed.
//
// Threads: the keeper and start_hwcodec_check are called on the IPC runtime's thread; the
// probe's supervision runs on a detached thread of its own that touches nothing but its
// child and the log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/rezir/src/common/hwcodec_json.h"
#include "libs/zel_common/src/platform/process.h"

namespace rezir::common::hwcodec {

// The one argument the service starts the probe child with.
inline constexpr std::string_view kCheckHwcodecArg = "--check-hwcodec-config";
inline constexpr std::string_view kHwcodecSuffix = "_hwcodec";

// The "_hwcodec" file's TOML text: the single key `config` holding the pretty JSON text.
std::string hwcodec_file_text(const HwCodecConfig& config);

// Each of the two values has its own lock; the two are never held together, and the file
// store runs before either is taken.
class HwCodecConfigKeeper {
 public:
  // `file_path` gives the "_hwcodec" file's path at each store.
  explicit HwCodecConfigKeeper(std::function<std::filesystem::path()> file_path);

  // Reads, logs, stores and keeps the record of a text; a text that does not read gives
  // the default record. From now on the record is served. The text is given up once read,
  // so that it is not held beside the record's file text.
  void set_hwcodec_config(std::string json);
  // A copy of the kept record, once one was set in this process's lifetime.
  std::optional<HwCodecConfig> get_hwcodec_config() const;
  bool is_hwcodec_config_set_by_ipc() const;
  // Removes what stores of the "_hwcodec" file that never finished left behind, by the
  // rules of the record files' clean-up. REQUIRES: no store of it has begun in this process
  // (called at start).
  void remove_leftover_temp_files() const;

 private:
  const std::function<std::filesystem::path()> file_path_;
  mutable std::mutex config_mutex_;
  std::optional<HwCodecConfig> current_hwcodec_config_;  // GUARDED_BY(config_mutex_)
  mutable std::mutex flag_mutex_;
  bool set_by_ipc_ = false;  // GUARDED_BY(flag_mutex_); never reset
};

struct ProbeTimings {
  int polls = 30;
  std::chrono::milliseconds poll_interval{1000};
  std::chrono::milliseconds after_kill{30};
};

// Starts and supervises the probe child, at most once per instance.
class HwCodecCheck {
 public:
  struct Env {
    std::function<std::string(std::string_view)> get_option;
    std::function<bool()> is_set_by_ipc;
    zel_common::platform::ProcessControl* processes = nullptr;  // not owned
    // Sleeps the whole time, also when a signal interrupts it.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Runs the body on a new detached thread; throws std::system_error when the system
    // cannot create one.
    std::function<void(std::function<void()>)> start_thread;
    ProbeTimings timings;
  };

  // The system's processes, sleep and threads, with the given option and flag readers.
  static Env system_env(std::function<std::string(std::string_view)> get_option,
                        std::function<bool()> is_set_by_ipc);

  // REQUIRES: every member of env is set; env.processes outlives the instance, and the
  // instance outlives the probe thread.
  explicit HwCodecCheck(Env env);

  // Returns at once. Starts the probe thread unless "enable-hwcodec" is "N", a record was
  // set over IPC, or a probe was started (or tried) before.
  void start_hwcodec_check();
  // The probe thread's body: start the child, poll, kill when late, reap, log the end.
  void run_hwcodec_check_process();

 private:
  // After a poll: the status when the child has ended, or nullopt. `gone` is set when the
  // pid is no longer our child, so it must not be signalled.
  std::optional<zel_common::platform::ExitStatus> poll(pid_t pid, bool& gone);

  Env env_;
  std::once_flag launched_;
};

// The process-wide keeper (over config_file_path("_hwcodec")) and check (over get_option
// and that keeper). Created on first use, never destroyed.
HwCodecConfigKeeper& hwcodec_keeper();
HwCodecCheck& hwcodec_check();

void set_hwcodec_config(std::string json);
std::optional<HwCodecConfig> get_hwcodec_config();
bool is_hwcodec_config_set_by_ipc();
void start_hwcodec_check();
void run_hwcodec_check_process();

}  // namespace rezir::common::hwcodec
