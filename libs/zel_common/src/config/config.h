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
// Stores run on the store's one writer thread (started by the first store, ended by the
// destructor once every waiting store is written): a change is made in memory under the
// write lock, a copy of the record goes to the writer, and the caller waits, with no lock
// held, until a store that includes its change has completed; a set that finds nothing to
// change waits for the record's last queued store, which holds its values. Changes that
// arrive while a store is in flight are written together by the next one. A record whose
// store failed is stored again by the writer after a pause that doubles while failures last.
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
#include <vector>

#include <tl/expected.hpp>

#include "libs/zel_common/src/config/config_records.h"
#include "libs/zel_common/src/config/device_id.h"
#include "libs/zel_common/src/config/password_security.h"
#include "libs/zel_common/src/config/store_env.h"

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
  // REQUIRES: no store of them has begun in this process (called at start-up).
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

  // f(R&) -> bool changed, under the write lock; when f returns true the record is handed
  // to the writer before the lock is let go, and the call returns once that store has
  // completed (inside a WaitsDeferred scope, at once). When f returns false the call waits
  // for the record's last queued store instead, which holds the values f found. Returns
  // f's result.
  template <class F>
  bool modify_config(F&& f) {
    return modify(config_, kConfigRecord, &ConfigStore::ensure_config, std::forward<F>(f));
  }
  template <class F>
  bool modify_config2(F&& f) {
    return modify(config2_, kConfig2Record, &ConfigStore::ensure_config2, std::forward<F>(f));
  }
  template <class F>
  bool modify_local_config(F&& f) {
    return modify(local_, kLocalRecord, &ConfigStore::ensure_local_config, std::forward<F>(f));
  }

  enum Record : size_t { kConfigRecord, kConfig2Record, kLocalRecord, kRecordCount };

  // The stores a caller waits for: per record, the change to be covered.
  struct StoreTicket {
    std::array<uint64_t, kRecordCount> change{};
    bool empty() const { return change == std::array<uint64_t, kRecordCount>{}; }
  };

  // While one lives, the changes this thread makes to `store` do not wait for their stores;
  // they are collected in ticket(), for a caller that waits otherwise (when_stored). Scopes
  // nest; the inner one collects.
  class WaitsDeferred {
   public:
    explicit WaitsDeferred(ConfigStore& store);
    ~WaitsDeferred();
    WaitsDeferred(const WaitsDeferred&) = delete;
    WaitsDeferred& operator=(const WaitsDeferred&) = delete;
    const StoreTicket& ticket() const { return ticket_; }

   private:
    friend class ConfigStore;
    ConfigStore& store_;
    StoreTicket ticket_;
    WaitsDeferred* outer_;
  };

  // True when every store the ticket names has completed (stored or failed).
  bool stored(const StoreTicket& ticket);
  // Runs f on the writer thread once every store the ticket names has completed; false (and
  // f not kept) when they already have.
  bool when_stored(const StoreTicket& ticket, std::function<void()> f);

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

  // Waits for every store handed to the writer, then stores once more every record whose
  // last store failed; for a clean exit.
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
  template <class R, class F>
  bool modify(Slot<R>& slot, Record record, void (ConfigStore::*ensure)(), F&& f) {
    (this->*ensure)();
    uint64_t change = 0;
    bool changed = false;
    {
      std::unique_lock lock(slot.mutex);
      changed = std::forward<F>(f)(slot.value);
      // A set that finds its values already in memory waits like the change that put them
      // there: until then they may live only in memory.
      change = changed ? queue_store(record, slot.value) : last_queued(record);
    }
    wait_stored(record, change);
    return changed;
  }

  // Hands a copy of the record to the writer; returns the number of the change.
  // REQUIRES: the record's write lock held, or the record not yet shared.
  uint64_t queue_store(Record record, const Config& c);
  uint64_t queue_store(Record record, const Config2& c);
  uint64_t queue_store(Record record, const LocalConfig& c);
  // The number of the record's newest change handed to the writer; 0 when none was.
  // REQUIRES: the record's lock held, so that no change of it is queued meanwhile.
  uint64_t last_queued(Record record);
  // Returns once the store of the change has completed; at once in a WaitsDeferred scope
  // (the change joins its ticket) and on the writer thread itself.
  // REQUIRES: no record lock held, unless in a WaitsDeferred scope.
  void wait_stored(Record record, uint64_t change);
  // Queues a record's store and waits for it: for the stores made while loading.
  template <class R>
  void store_now(Record record, const R& c) {
    wait_stored(record, queue_store(record, c));
  }
  tl::expected<void, ConfigStoreError> write_config(const Config& c);
  tl::expected<void, ConfigStoreError> write_config2(const Config2& c);
  tl::expected<void, ConfigStoreError> write_local_config(const LocalConfig& c);
  void store_new_key_pair(const KeyPair& pair);
  // The Config file as it stands, before any unprotection.
  Config load_raw_config();

  using StoreJob = std::function<tl::expected<void, ConfigStoreError>()>;
  struct RecordStores {
    StoreJob pending;     // the newest state not yet taken by the writer
    StoreJob failed;      // the state whose store failed last; empty once one succeeds
    uint64_t queued = 0;  // number of the newest change handed in
    uint64_t done = 0;    // newest change covered by a completed store
  };
  struct Waiter {
    StoreTicket ticket;
    std::function<void()> run;
  };
  uint64_t queue_job(Record record, StoreJob job);
  bool covered(const StoreTicket& ticket) const;  // REQUIRES: writer_mutex_ held
  void writer_loop();
  // Runs one job with writer_mutex_ let go; logs and keeps a failure for the retry.
  void run_store(std::unique_lock<std::mutex>& lock, Record record, StoreJob job,
                 uint64_t change);

  StoreEnv env_;
  Slot<Config> config_;
  Slot<Config2> config2_;
  Slot<LocalConfig> local_;
  std::mutex key_pair_mutex_;              // KEY_PAIR
  std::optional<KeyPair> key_pair_cache_;  // guarded by key_pair_mutex_
  std::mutex jobs_mutex_;
  std::condition_variable jobs_done_;
  int jobs_in_flight_ = 0;  // background jobs not yet finished; guarded by jobs_mutex_
  // Lock order: a record's lock, then writer_mutex_. The writer takes no record lock.
  std::mutex writer_mutex_;
  std::condition_variable writer_wake_;  // work for the writer
  std::condition_variable store_done_;   // a store completed, or a flush was served
  std::array<RecordStores, kRecordCount> stores_;  // guarded by writer_mutex_
  std::vector<Waiter> waiters_;                    // guarded by writer_mutex_
  uint64_t flushes_asked_ = 0;      // guarded by writer_mutex_
  uint64_t flushes_served_ = 0;     // guarded by writer_mutex_
  bool stopping_ = false;           // guarded by writer_mutex_
  std::thread writer_thread_;       // guarded by writer_mutex_
  std::thread::id writer_id_;       // guarded by writer_mutex_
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
