// The configuration store: the three records (Config, Config2, LocalConfig), each one value
// behind its own reader-writer lock, loaded from its TOML file on first use and stored while
// the writer still holds the lock, so the file always holds the last stored state. Also the
// device id, the key-pair cache KEY_PAIR and the key-confirmed flag.
//
// Lock order where locks nest: Config, then Config2, then the trusted-device cache; Config,
// then KEY_PAIR. KEY_PAIR never waits on Config: get_key_pair reads the file directly, since
// it may run inside the load or the store of Config (key source of the protected form).
// KEY_PAIR is a leaf: no record lock is taken while it is held, so the stores of Config2 may
// take it too when the platform UUID cannot be read.
// A record whose store failed is stored again by the store's own retry thread, started at the
// first failure and ended by the destructor.
// Any thread may call every member.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <tl/expected.hpp>

#include "libs/zel_common/src/config_records.h"
#include "libs/zel_common/src/device_id.h"
#include "libs/zel_common/src/password_security.h"
#include "libs/zel_common/src/store_env.h"

namespace zel_common::config {

class ConfigStoreError;

// Longest text, in characters, that the protected fields of the records keep on disk.
inline constexpr size_t kMaxProtectedLen = 128;

class ConfigStore {
 public:
  explicit ConfigStore(StoreEnv env = StoreEnv::system());
  // Waits for the background jobs it started.
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // The process-wide store; never destroyed, so detached jobs may outlive main.
  static ConfigStore& global();

  const StoreEnv& env() const { return env_; }
  IdSources id_sources() const { return IdSources{env_.mac_address, env_.host_name}; }
  // Platform UUID, else this store's public key (get_key_pair; takes no record lock).
  password_security::KeySource key_source();

  Config get_config();
  // Replaces the record and stores it when any field differs; true when it did.
  bool set_config(Config c);
  Config2 get_config2();
  bool set_config2(Config2 c);
  LocalConfig get_local_config();
  // Removes the temporary files that unfinished stores of the three records left behind.
  void remove_leftover_temp_files();

  // f(const R&) under the read lock; returns f's result.
  template <class F>
  auto read_config(F&& f) {
    ensure_config();
    std::shared_lock lock(config_.mutex);
    return std::forward<F>(f)(std::as_const(config_.value));
  }
  template <class F>
  auto read_config2(F&& f) {
    ensure_config2();
    std::shared_lock lock(config2_.mutex);
    return std::forward<F>(f)(std::as_const(config2_.value));
  }
  template <class F>
  auto read_local_config(F&& f) {
    ensure_local_config();
    std::shared_lock lock(local_.mutex);
    return std::forward<F>(f)(std::as_const(local_.value));
  }

  // f(R&) -> bool changed, under the write lock; when f returns true the record is stored
  // while the lock is still held. Returns f's result.
  template <class F>
  bool modify_config(F&& f) {
    ensure_config();
    std::unique_lock lock(config_.mutex);
    const bool changed = std::forward<F>(f)(config_.value);
    if (changed) store_config(config_.value);
    return changed;
  }
  template <class F>
  bool modify_config2(F&& f) {
    ensure_config2();
    std::unique_lock lock(config2_.mutex);
    const bool changed = std::forward<F>(f)(config2_.value);
    if (changed) store_config2(config2_.value);
    return changed;
  }
  template <class F>
  bool modify_local_config(F&& f) {
    ensure_local_config();
    std::unique_lock lock(local_.mutex);
    const bool changed = std::forward<F>(f)(local_.value);
    if (changed) store_local_config(local_.value);
    return changed;
  }

  // The device id, made (gen_id) and stored first when it is empty; empty when none can
  // be made.
  std::string get_id();
  void set_id(std::string id);
  // A new id from this store's sources; none without MAC address and host-name setting.
  std::optional<std::string> gen_id() const;

  // The key pair: cached, else read from the file, else made now and stored by a
  // detached job. A stored pair with other lengths than 64 and 32 bytes counts as none.
  KeyPair get_key_pair();
  bool get_key_confirmed();
  // False also empties keys_confirmed. Stores on a change only.
  void set_key_confirmed(bool v);

  // Stores once more every record whose last store failed; for a clean exit.
  void store_unstored();

 private:
  template <class R>
  struct Slot {
    std::once_flag loaded;
    std::shared_mutex mutex;
    R value;
  };

  void ensure_config();
  void ensure_config2();
  void ensure_local_config();
  Config load_config();
  Config2 load_config2();
  LocalConfig load_local_config();
  // REQUIRES: the record's write lock held, or the record not yet shared.
  void store_config(const Config& c);
  void store_config2(const Config2& c);
  void store_local_config(const LocalConfig& c);
  void store_new_key_pair(const KeyPair& pair);
  // The Config file as it stands, before any unprotection.
  Config load_raw_config();

  // A record whose store failed stays marked unstored and is stored again by the retry
  // thread (started at the first failure) after a pause that doubles while failures last.
  enum Record : size_t { kConfigRecord, kConfig2Record, kLocalRecord, kRecordCount };
  void note_store(Record record, std::string_view suffix,
                  const tl::expected<void, ConfigStoreError>& result);
  // REQUIRES: no record lock held.
  void retry_store(Record record);
  void retry_loop();

  StoreEnv env_;
  Slot<Config> config_;
  Slot<Config2> config2_;
  Slot<LocalConfig> local_;
  std::mutex key_pair_mutex_;              // KEY_PAIR
  std::optional<KeyPair> key_pair_cache_;  // guarded by key_pair_mutex_
  std::mutex jobs_mutex_;
  std::condition_variable jobs_done_;
  int jobs_in_flight_ = 0;  // background jobs not yet finished; guarded by jobs_mutex_
  // Lock order: a record's lock, then retry_mutex_.
  std::mutex retry_mutex_;
  std::condition_variable retry_wake_;
  std::array<bool, kRecordCount> unstored_{};  // guarded by retry_mutex_
  bool stopping_ = false;                       // guarded by retry_mutex_
  std::thread retry_thread_;                    // guarded by retry_mutex_
};

// The record in its debug form, password and secret key masked.
std::string config_debug_string(const Config& c);

// The record's TOML text as the store writes it (protected fields as given); an error text
// when the values cannot be written as TOML.
tl::expected<std::string, std::string> config_toml_text(const Config& c);
tl::expected<std::string, std::string> config2_toml_text(const Config2& c);
tl::expected<std::string, std::string> local_config_toml_text(const LocalConfig& c);

// Free functions on the process-wide store: the names the rest of the service calls.
Config get_config();
bool set_config(Config c);
Config2 get_config2();
bool set_config2(Config2 c);
std::string get_id();
void set_id(std::string id);
KeyPair get_key_pair();
bool get_key_confirmed();
void set_key_confirmed(bool v);
void remove_leftover_temp_files();

}  // namespace zel_common::config
