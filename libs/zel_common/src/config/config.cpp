#include "libs/zel_common/src/config/config.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "libs/zel_common/src/config/config_file.h"
#include "libs/zel_common/src/config/config_paths.h"
#include "libs/zel_common/src/config/toml_writer.h"
#include "libs/zel_common/src/logger.h"

namespace zel_common::config {

namespace {

namespace ps = password_security;

constexpr std::string_view kTarget = "zel_common::config";
constexpr int kIdAttempts = 3;
constexpr size_t kSecretKeyBytes = 64;
constexpr size_t kPublicKeyBytes = 32;

// ---- Lenient field readers: a missing or ill-typed value gives the default. ----

std::string read_string(const toml::table& t, std::string_view key) {
  if (const auto* v = t.get_as<std::string>(key)) return v->get();
  return {};
}

std::string string_or_empty(const toml::node& n) {
  if (const auto* v = n.as_string()) return v->get();
  return {};
}

int32_t read_i32(const toml::table& t, std::string_view key) {
  if (const auto* v = t.get_as<int64_t>(key)) {
    const int64_t x = v->get();
    if (x >= std::numeric_limits<int32_t>::min() && x <= std::numeric_limits<int32_t>::max()) {
      return static_cast<int32_t>(x);
    }
  }
  return 0;
}

bool read_bool(const toml::table& t, std::string_view key) {
  if (const auto* v = t.get_as<bool>(key)) return v->get();
  return false;
}

// A string map. Entries whose value is not a string are dropped one by one, so that one
// bad entry does not wipe the others at the next store.
std::map<std::string, std::string, std::less<>> read_string_map(const toml::table& t,
                                                                std::string_view key) {
  std::map<std::string, std::string, std::less<>> out;
  const auto* table = t.get_as<toml::table>(key);
  if (table == nullptr) return out;
  for (const auto& [k, v] : *table) {
    if (const auto* s = v.as_string()) out.emplace(std::string(k.str()), s->get());
  }
  return out;
}

// All-or-nothing: one entry that is not a boolean gives the empty map.
std::map<std::string, bool, std::less<>> read_bool_map(const toml::table& t, std::string_view key) {
  std::map<std::string, bool, std::less<>> out;
  const auto* table = t.get_as<toml::table>(key);
  if (table == nullptr) return out;
  for (const auto& [k, v] : *table) {
    const auto* b = v.as_boolean();
    if (b == nullptr) return {};
    out.emplace(std::string(k.str()), b->get());
  }
  return out;
}

std::optional<Bytes> read_byte_array(const toml::node& n) {
  const auto* array = n.as_array();
  if (array == nullptr) return std::nullopt;
  Bytes out;
  out.reserve(array->size());
  for (const auto& e : *array) {
    const auto* i = e.as_integer();
    if (i == nullptr || i->get() < 0 || i->get() > 255) return std::nullopt;
    out.push_back(static_cast<uint8_t>(i->get()));
  }
  return out;
}

KeyPair read_key_pair(const toml::table& t) {
  const auto* array = t.get_as<toml::array>("key_pair");
  if (array == nullptr || array->size() != 2) return {};
  auto secret = read_byte_array(*array->get(0));
  auto pub = read_byte_array(*array->get(1));
  if (!secret || !pub) return {};
  return KeyPair{std::move(*secret), std::move(*pub)};
}

tl::expected<Config, ConfigStoreError> read_config_table(const toml::table& t) {
  Config c;
  c.id = read_string(t, "id");
  c.enc_id = read_string(t, "enc_id");
  c.password = read_string(t, "password");
  c.salt = read_string(t, "salt");
  c.key_pair = read_key_pair(t);
  c.key_confirmed = read_bool(t, "key_confirmed");
  c.keys_confirmed = read_bool_map(t, "keys_confirmed");
  return c;
}

// `socks` is the one strict field: a table or an array of up to three values makes it
// present; anything else rejects the record.
tl::expected<std::optional<Socks5Server>, ConfigStoreError> read_socks(const toml::table& t) {
  const toml::node* node = t.get("socks");
  if (node == nullptr) return std::nullopt;
  Socks5Server s;
  if (const auto* table = node->as_table()) {
    s.proxy = read_string(*table, "proxy");
    s.username = read_string(*table, "username");
    s.password = read_string(*table, "password");
    return s;
  }
  if (const auto* array = node->as_array()) {
    if (array->size() > 3) {
      return tl::unexpected(ConfigStoreError::bad_toml_data(fmt::format(
          "invalid length {}, expected struct Socks5Server with 3 elements", array->size())));
    }
    std::string* fields[] = {&s.proxy, &s.username, &s.password};
    for (size_t i = 0; i < array->size(); ++i) *fields[i] = string_or_empty(*array->get(i));
    return s;
  }
  return tl::unexpected(
      ConfigStoreError::bad_toml_data("invalid type for socks, expected struct Socks5Server"));
}

tl::expected<Config2, ConfigStoreError> read_config2_table(const toml::table& t) {
  Config2 c;
  c.rendezvous_server = read_string(t, "rendezvous_server");
  c.nat_type = read_i32(t, "nat_type");
  c.serial = read_i32(t, "serial");
  c.unlock_pin = read_string(t, "unlock_pin");
  c.trusted_devices = read_string(t, "trusted_devices");
  auto socks = read_socks(t);
  if (!socks) return tl::unexpected(socks.error());
  c.socks = std::move(*socks);
  c.options = read_string_map(t, "options");
  return c;
}

tl::expected<LocalConfig, ConfigStoreError> read_local_config_table(const toml::table& t) {
  LocalConfig c;
  c.remote_id = read_string(t, "remote_id");
  c.kb_layout_type = read_string(t, "kb_layout_type");
  if (const auto* size = t.get_as<toml::array>("size"); size != nullptr && size->size() == 4) {
    int32_t values[4] = {0, 0, 0, 0};
    bool ok = true;
    for (size_t i = 0; i < 4 && ok; ++i) {
      const auto* v = size->get(i)->as_integer();
      ok = v != nullptr && v->get() >= std::numeric_limits<int32_t>::min() &&
           v->get() <= std::numeric_limits<int32_t>::max();
      if (ok) values[i] = static_cast<int32_t>(v->get());
    }
    if (ok) std::copy(std::begin(values), std::end(values), std::begin(c.size));
  }
  // Favourites: a non-string element drops only that element.
  if (const auto* fav = t.get_as<toml::array>("fav")) {
    for (const auto& e : *fav) {
      if (const auto* s = e.as_string()) c.fav.push_back(s->get());
    }
  }
  c.options = read_string_map(t, "options");
  c.ui_flutter = read_string_map(t, "ui_flutter");
  return c;
}

std::vector<int64_t> to_ints(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

tl::expected<std::string, std::string> finish(const TomlWriter& w) {
  if (w.error()) return tl::unexpected(*w.error());
  return w.text();
}

void write_string_map(TomlWriter& w, std::string_view name,
                      const std::map<std::string, std::string, std::less<>>& map) {
  w.table(name);
  for (const auto& [k, v] : map) w.string(k, v);
}

// Writes one record's text through the store routine; the on_store hook sees every store.
tl::expected<void, ConfigStoreError> store_text(const StoreEnv& env, std::string_view suffix,
                                                const tl::expected<std::string, std::string>& text) {
  if (env.on_store) env.on_store(suffix);
  if (!text) return tl::unexpected(ConfigStoreError::serialize_toml(text.error()));
  return write_config_file(env.file_path(suffix), *text, env);
}

// The pause before the first retry of a failed store, doubled after each failed retry.
constexpr auto kFirstRetryPause = std::chrono::seconds(1);
constexpr auto kLongestRetryPause = std::chrono::seconds(30);

std::string bytes_debug(const Bytes& bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

}  // namespace

// ---- Text forms ----

tl::expected<std::string, std::string> config_toml_text(const Config& c) {
  TomlWriter w;
  if (!c.id.empty()) w.string("id", c.id);
  w.string("enc_id", c.enc_id);
  w.string("password", c.password);
  w.string("salt", c.salt);
  w.integer_array_array("key_pair",
                        {to_ints(c.key_pair.secret_key), to_ints(c.key_pair.public_key)});
  w.boolean("key_confirmed", c.key_confirmed);
  w.table("keys_confirmed");
  for (const auto& [k, v] : c.keys_confirmed) w.boolean(k, v);
  return finish(w);
}

tl::expected<std::string, std::string> config2_toml_text(const Config2& c) {
  TomlWriter w;
  w.string("rendezvous_server", c.rendezvous_server);
  w.integer("nat_type", c.nat_type);
  w.integer("serial", c.serial);
  w.string("unlock_pin", c.unlock_pin);
  w.string("trusted_devices", c.trusted_devices);
  if (c.socks) {
    w.table("socks");
    w.string("proxy", c.socks->proxy);
    w.string("username", c.socks->username);
    w.string("password", c.socks->password);
  }
  write_string_map(w, "options", c.options);
  return finish(w);
}

tl::expected<std::string, std::string> local_config_toml_text(const LocalConfig& c) {
  TomlWriter w;
  w.string("remote_id", c.remote_id);
  w.string("kb_layout_type", c.kb_layout_type);
  w.integer_array("size", {c.size[0], c.size[1], c.size[2], c.size[3]});
  w.string_array("fav", c.fav);
  write_string_map(w, "options", c.options);
  write_string_map(w, "ui_flutter", c.ui_flutter);
  return finish(w);
}

std::string config_debug_string(const Config& c) {
  constexpr std::string_view kMasked = "\"<hidden>\"";
  std::string keys;
  for (const auto& [k, v] : c.keys_confirmed) {
    if (!keys.empty()) keys += ", ";
    keys += fmt::format("{}: {}", debug_quoted(k), v);
  }
  return fmt::format(
      "Config {{ id: {}, enc_id: {}, password: {}, salt: {}, key_pair: ({}, {}), "
      "key_confirmed: {}, keys_confirmed: {{{}}} }}",
      debug_quoted(c.id), debug_quoted(c.enc_id), kMasked, debug_quoted(c.salt), kMasked,
      bytes_debug(c.key_pair.public_key), c.key_confirmed, keys);
}

// ---- Store ----

ConfigStore::ConfigStore(StoreEnv env) : env_(std::move(env)) {
  if (sodium_init() < 0) std::abort();
}

ConfigStore::~ConfigStore() {
  {
    std::unique_lock lock(jobs_mutex_);
    jobs_done_.wait(lock, [this] { return jobs_in_flight_ == 0; });
  }
  std::thread writer;
  {
    std::lock_guard lock(writer_mutex_);
    stopping_ = true;
    writer = std::move(writer_thread_);
  }
  writer_wake_.notify_all();
  // The writer writes every store still waiting before it ends.
  if (writer.joinable()) writer.join();
}

namespace {
// The innermost WaitsDeferred scope of this thread.
thread_local ConfigStore::WaitsDeferred* t_deferred = nullptr;
}  // namespace

ConfigStore::WaitsDeferred::WaitsDeferred(ConfigStore& store)
    : store_(store), outer_(t_deferred) {
  t_deferred = this;
}

ConfigStore::WaitsDeferred::~WaitsDeferred() {
  t_deferred = outer_;
}

uint64_t ConfigStore::queue_store(Record record, const Config& c) {
  return queue_job(record, [this, c] { return write_config(c); });
}
uint64_t ConfigStore::queue_store(Record record, const Config2& c) {
  return queue_job(record, [this, c] { return write_config2(c); });
}
uint64_t ConfigStore::queue_store(Record record, const LocalConfig& c) {
  return queue_job(record, [this, c] { return write_local_config(c); });
}

uint64_t ConfigStore::queue_job(Record record, StoreJob job) {
  std::unique_lock lock(writer_mutex_);
  RecordStores& rs = stores_[record];
  const uint64_t change = ++rs.queued;
  if (stopping_) {
    // Only a background job still running at destruction gets here; it stores itself.
    run_store(lock, record, std::move(job), change);
    return change;
  }
  rs.pending = std::move(job);  // a store not yet taken is covered by this one
  if (!writer_thread_.joinable()) {
    writer_thread_ = std::thread([this] { writer_loop(); });
    writer_id_ = writer_thread_.get_id();
  }
  lock.unlock();
  writer_wake_.notify_one();
  return change;
}

uint64_t ConfigStore::last_queued(Record record) {
  std::lock_guard lock(writer_mutex_);
  return stores_[record].queued;
}

void ConfigStore::wait_stored(Record record, uint64_t change) {
  if (change == 0) return;
  if (t_deferred != nullptr && &t_deferred->store_ == this) {
    uint64_t& wanted = t_deferred->ticket_.change[record];
    wanted = std::max(wanted, change);
    return;
  }
  std::unique_lock lock(writer_mutex_);
  // A job on the writer thread (the key-pair store, when the environment runs it inline)
  // cannot wait for itself; its store follows the current one.
  if (std::this_thread::get_id() == writer_id_) return;
  store_done_.wait(lock, [&] { return stores_[record].done >= change; });
}

bool ConfigStore::covered(const StoreTicket& ticket) const {
  for (size_t r = 0; r < kRecordCount; ++r) {
    if (stores_[r].done < ticket.change[r]) return false;
  }
  return true;
}

bool ConfigStore::stored(const StoreTicket& ticket) {
  std::lock_guard lock(writer_mutex_);
  return covered(ticket);
}

bool ConfigStore::when_stored(const StoreTicket& ticket, std::function<void()> f) {
  std::lock_guard lock(writer_mutex_);
  if (covered(ticket)) return false;
  waiters_.push_back(Waiter{ticket, std::move(f)});
  return true;
}

void ConfigStore::run_store(std::unique_lock<std::mutex>& lock, Record record, StoreJob job,
                            uint64_t change) {
  static constexpr std::string_view kSuffixes[] = {"", "2", "_local"};
  const std::string_view suffix = kSuffixes[record];
  lock.unlock();
  tl::expected<void, ConfigStoreError> result;
  try {
    result = job();
  } catch (const std::exception&) {
    // Out of memory for the copy or the text: a failed store, retried like any other.
    result = tl::unexpected(ConfigStoreError::system(
        ConfigStoreError::Kind::WriteConfigurationFileError,
        std::make_error_code(std::errc::not_enough_memory)));
  }
  lock.lock();
  RecordStores& rs = stores_[record];
  rs.done = std::max(rs.done, change);
  if (result) {
    if (rs.failed) LOG_INFO(kTarget, "Stored {} config after failed attempts", suffix);
    rs.failed = nullptr;
  } else {
    // One line per run of failures: a disk that stays full would otherwise log every retry.
    if (!rs.failed) {
      LOG_ERROR(kTarget, "Failed to store {} config: {}", suffix, result.error().text());
    }
    rs.failed = std::move(job);
  }
  store_done_.notify_all();
}

void ConfigStore::writer_loop() {
  using Clock = std::chrono::steady_clock;
  const auto first_pause = std::chrono::duration_cast<Clock::duration>(kFirstRetryPause);
  const auto longest_pause = std::chrono::duration_cast<Clock::duration>(kLongestRetryPause);
  auto pause = first_pause;
  bool retry_armed = false;  // a failed store waits for its retry at retry_at
  Clock::time_point retry_at{};
  const auto any_pending = [this] {
    return std::any_of(stores_.begin(), stores_.end(), [](const auto& rs) { return rs.pending != nullptr; });
  };
  const auto any_failed = [this] {
    return std::any_of(stores_.begin(), stores_.end(), [](const auto& rs) { return rs.failed != nullptr; });
  };
  std::unique_lock lock(writer_mutex_);
  for (;;) {
    const auto ready = [&] { return stopping_ || any_pending() || flushes_asked_ != flushes_served_; };
    if (retry_armed) {
      writer_wake_.wait_until(lock, retry_at, ready);
    } else {
      writer_wake_.wait(lock, ready);
    }
    // Every change waiting is written first, in record order; a record changed again while
    // its store ran is written once more after the others.
    bool wrote = false;
    for (size_t r = 0; r < kRecordCount; ++r) {
      RecordStores& rs = stores_[r];
      if (!rs.pending) continue;
      StoreJob job = std::move(rs.pending);
      rs.pending = nullptr;
      run_store(lock, static_cast<Record>(r), std::move(job), rs.queued);
      wrote = true;
    }
    if (wrote) {
      // Waiters run without the lock; what they do must not wait on this store.
      std::vector<Waiter> due;
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (covered(it->ticket)) {
          due.push_back(std::move(*it));
          it = waiters_.erase(it);
        } else {
          ++it;
        }
      }
      if (!due.empty()) {
        lock.unlock();
        for (auto& w : due) w.run();
        lock.lock();
      }
      if (any_pending()) continue;
    }
    const bool flush = flushes_asked_ != flushes_served_;
    if (stopping_ && !any_pending()) return;
    // Retries: due after their pause, or at once when a clean exit asks.
    if (any_failed() && (flush || (retry_armed && Clock::now() >= retry_at))) {
      for (size_t r = 0; r < kRecordCount; ++r) {
        RecordStores& rs = stores_[r];
        if (!rs.failed || rs.pending) continue;
        StoreJob job = rs.failed;
        run_store(lock, static_cast<Record>(r), std::move(job), rs.done);
      }
      pause = any_failed() ? std::min(pause * 2, longest_pause) : first_pause;
    }
    if (flush && !any_pending()) {
      flushes_served_ = flushes_asked_;
      store_done_.notify_all();
    }
    if (!any_failed()) {
      retry_armed = false;
      pause = first_pause;
    } else if (!retry_armed || Clock::now() >= retry_at) {
      retry_armed = true;
      retry_at = Clock::now() + pause;
    }
  }
}

void ConfigStore::store_unstored() {
  std::unique_lock lock(writer_mutex_);
  if (!writer_thread_.joinable() || std::this_thread::get_id() == writer_id_) return;
  const uint64_t asked = ++flushes_asked_;
  writer_wake_.notify_all();
  store_done_.wait(lock, [&] { return flushes_served_ >= asked; });
}

ConfigStore& ConfigStore::global() {
  static ConfigStore* store = new ConfigStore();
  return *store;
}

password_security::KeySource ConfigStore::key_source() {
  return ps::KeySource{env_.platform_uuid, [this] { return get_key_pair().public_key; }};
}

void ConfigStore::ensure_config() {
  std::call_once(config_.loaded, [this] { config_.value = load_config(); });
}
void ConfigStore::ensure_config2() {
  std::call_once(config2_.loaded, [this] { config2_.value = load_config2(); });
}
void ConfigStore::ensure_local_config() {
  std::call_once(local_.loaded, [this] { local_.value = load_local_config(); });
}

Config ConfigStore::load_raw_config() {
  Config c = load_config_file<Config>(env_.file_path(""), read_config_table);
  // The record holds values that peers set.
  LOG_TRACE(kTarget, "{}", log::bounded(config_debug_string(c)));
  return c;
}

Config ConfigStore::load_config() {
  const auto keys = key_source();
  Config c = load_raw_config();
  auto password = ps::unprotect_text(c.password, keys);
  c.password = std::move(password.value);
  const bool password_should_store = password.should_store;
  auto enc_id = ps::unprotect_text(c.enc_id, keys);
  if (enc_id.was_protected) {
    c.id = std::move(enc_id.value);
    if (password_should_store || enc_id.should_store) store_now(kConfigRecord, c);
    return c;
  }
  // A plain id left by an earlier form of the file: keep it, the store seals it.
  if (c.enc_id.empty() && !c.id.empty() && !ps::unprotect_text(c.id, keys).was_protected) {
    store_now(kConfigRecord, c);
    return c;
  }
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    auto id = gen_id();
    if (id && !id->empty()) {
      c.id = std::move(*id);
      store_now(kConfigRecord, c);
      return c;
    }
    LOG_ERROR(kTarget, "Failed to generate new id");
  }
  if (password_should_store) store_now(kConfigRecord, c);
  return c;
}

tl::expected<void, ConfigStoreError> ConfigStore::write_config(const Config& record) {
  const auto keys = key_source();
  Config c = record;
  c.password = ps::protect_text(c.password, kMaxProtectedLen, keys);
  c.enc_id = ps::protect_text(c.id, kMaxProtectedLen, keys);
  c.id.clear();
  return store_text(env_, "", config_toml_text(c));
}

Config2 ConfigStore::load_config2() {
  Config2 c = load_config_file<Config2>(env_.file_path("2"), read_config2_table);
  const auto keys = key_source();
  bool should_store = false;
  if (c.socks) {
    auto password = ps::unprotect_text(c.socks->password, keys);
    c.socks->password = std::move(password.value);
    should_store = password.should_store;
  }
  auto pin = ps::unprotect_text(c.unlock_pin, keys);
  c.unlock_pin = std::move(pin.value);
  if (should_store || pin.should_store) store_now(kConfig2Record, c);
  return c;
}

tl::expected<void, ConfigStoreError> ConfigStore::write_config2(const Config2& record) {
  const auto keys = key_source();
  Config2 c = record;
  if (c.socks) c.socks->password = ps::protect_text(c.socks->password, kMaxProtectedLen, keys);
  c.unlock_pin = ps::protect_text(c.unlock_pin, kMaxProtectedLen, keys);
  return store_text(env_, "2", config2_toml_text(c));
}

LocalConfig ConfigStore::load_local_config() {
  return load_config_file<LocalConfig>(env_.file_path("_local"), read_local_config_table);
}

tl::expected<void, ConfigStoreError> ConfigStore::write_local_config(const LocalConfig& c) {
  return store_text(env_, "_local", local_config_toml_text(c));
}

Config ConfigStore::get_config() {
  return read_config([](const Config& c) { return c; });
}

bool ConfigStore::set_config(Config c) {
  return modify_config([&](Config& current) {
    if (current == c) return false;
    current = std::move(c);
    return true;
  });
}

Config2 ConfigStore::get_config2() {
  return read_config2([](const Config2& c) { return c; });
}

bool ConfigStore::set_config2(Config2 c) {
  return modify_config2([&](Config2& current) {
    if (current == c) return false;
    current = std::move(c);
    return true;
  });
}

LocalConfig ConfigStore::get_local_config() {
  return read_local_config([](const LocalConfig& c) { return c; });
}

void ConfigStore::remove_leftover_temp_files() {
  for (std::string_view suffix : {"", "2", "_local"}) {
    remove_leftover_temp_siblings(env_.file_path(suffix));
  }
}

std::optional<std::string> ConfigStore::gen_id() const {
  return config::gen_id(id_sources());
}

std::string ConfigStore::get_id() {
  std::string id = read_config([](const Config& c) { return c.id; });
  if (!id.empty()) return id;
  // Not under the lock: two callers may both make one; set_id stores only a change.
  auto made = gen_id();
  if (!made || made->empty()) return {};
  set_id(*made);
  return *made;
}

void ConfigStore::set_id(std::string id) {
  modify_config([&](Config& c) {
    if (c.id == id) return false;
    c.id = std::move(id);
    return true;
  });
}

KeyPair ConfigStore::get_key_pair() {
  std::lock_guard lock(key_pair_mutex_);
  if (key_pair_cache_) return *key_pair_cache_;
  // Straight from the file: the record itself may be loading on this very thread.
  Config stored = load_raw_config();
  KeyPair pair = std::move(stored.key_pair);
  if (!pair.secret_key.empty() &&
      (pair.secret_key.size() != kSecretKeyBytes || pair.public_key.size() != kPublicKeyBytes)) {
    // libsodium would read past such keys; make a sound pair instead.
    LOG_WARN(kTarget, "Stored key pair has {} and {} bytes instead of 64 and 32, replacing it",
             pair.secret_key.size(), pair.public_key.size());
    pair = KeyPair{};
  }
  if (pair.secret_key.empty()) {
    LOG_INFO(kTarget, "Generated new keypair for id: {}", log::bounded(stored.id));
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    pair = KeyPair{Bytes(sk, sk + sizeof sk), Bytes(pk, pk + sizeof pk)};
    {
      std::lock_guard jobs(jobs_mutex_);
      ++jobs_in_flight_;
    }
    env_.spawn_detached([this, copy = pair] {
      store_new_key_pair(copy);
      std::lock_guard jobs(jobs_mutex_);
      --jobs_in_flight_;
      jobs_done_.notify_all();
    });
    sodium_memzero(sk, sizeof sk);
  }
  key_pair_cache_ = pair;
  return pair;
}

void ConfigStore::store_new_key_pair(const KeyPair& pair) {
  modify_config([&](Config& c) {
    c.key_pair = pair;
    return true;
  });
}

bool ConfigStore::get_key_confirmed() {
  return read_config([](const Config& c) { return c.key_confirmed; });
}

void ConfigStore::set_key_confirmed(bool v) {
  modify_config([&](Config& c) {
    if (c.key_confirmed == v) return false;
    c.key_confirmed = v;
    if (!v) c.keys_confirmed.clear();
    return true;
  });
}

// ---- The process-wide store ----

Config get_config() {
  return ConfigStore::global().get_config();
}
bool set_config(Config c) {
  return ConfigStore::global().set_config(std::move(c));
}
Config2 get_config2() {
  return ConfigStore::global().get_config2();
}
bool set_config2(Config2 c) {
  return ConfigStore::global().set_config2(std::move(c));
}
std::string get_id() {
  return ConfigStore::global().get_id();
}
void set_id(std::string id) {
  ConfigStore::global().set_id(std::move(id));
}
KeyPair get_key_pair() {
  return ConfigStore::global().get_key_pair();
}
bool get_key_confirmed() {
  return ConfigStore::global().get_key_confirmed();
}
void set_key_confirmed(bool v) {
  ConfigStore::global().set_key_confirmed(v);
}
void remove_leftover_temp_files() {
  ConfigStore::global().remove_leftover_temp_files();
}

}  // namespace zel_common::config
