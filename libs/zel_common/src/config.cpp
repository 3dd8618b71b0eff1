#include "libs/zel_common/src/config.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "libs/zel_common/src/config_file.h"
#include "libs/zel_common/src/config_paths.h"
#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/toml_writer.h"

namespace zel_common::config {

namespace {

namespace ps = password_security;

constexpr std::string_view kTarget = "zel_common::config";
// Bounds the id loop in load_config. After the third failure loading still finishes, with the id
// as the file gave it.
constexpr int kIdAttempts = 3;
// The lengths of a libsodium signing pair. get_key_pair compares stored keys with them before
// handing them out.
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

// The range is checked before the cast, so a number that does not fit gives 0 and not a wrapped
// value: 2147483648 reads as 0, 2147483647 as itself.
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

// All-or-nothing, unlike the string map: [1, 256] or [1, "2"] gives nullopt, as dropping one
// element would shift the rest and yield a different key. An empty array is valid and gives empty
// bytes.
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

// Expects an array of exactly two byte arrays, secret key first. If either half is unreadable both
// come back empty, which get_key_pair takes as a sign to make a new pair. Key lengths are checked
// there, not here.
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
  // A missing key is a valid record without a proxy. config2_toml_text leaves the table out in
  // that case, so absence survives a round trip.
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
    // Array elements map to fields by position, and a short array leaves the rest empty:
    // ["host:1080", "bob"] sets proxy and username, with password staying "".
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
    // The four numbers are gathered aside and copied only when all are good. With [0, 0, 800, "x"]
    // the loop ends at the fourth and c.size keeps its default, never a mix of old and new values.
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

// TOML has no byte type, so each byte becomes an integer from 0 to 255, the range read_byte_array
// accepts. The braces still pick the range constructor, since iterators do not convert to int64_t.
std::vector<int64_t> to_ints(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// The write calls before this are not checked one by one. A single error found here discards the
// whole text, so a partly written record does not reach the file.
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
  // A text that could not be built returns before write_config_file is called, so the existing
  // file is left as it is.
  if (!text) return tl::unexpected(ConfigStoreError::serialize_toml(text.error()));
  return write_config_file(env.file_path(suffix), *text, env);
}

// The pause before the first retry of a failed store, doubled after each failed retry.
constexpr auto kFirstRetryPause = std::chrono::seconds(1);
// Caps the doubling in writer_loop: the pauses run 1, 2, 4, 8, 16 and then 30 seconds, since 32 is
// over the limit.
constexpr auto kLongestRetryPause = std::chrono::seconds(30);

std::string bytes_debug(const Bytes& bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

}  // namespace

// ---- Text forms ----

tl::expected<std::string, std::string> config_toml_text(const Config& c) {
  TomlWriter w;
  // write_config clears the id before it gets here, so stored files carry only enc_id. The key
  // appears only when a caller passes a record whose id is set.
  if (!c.id.empty()) w.string("id", c.id);
  w.string("enc_id", c.enc_id);
  w.string("password", c.password);
  w.string("salt", c.salt);
  w.integer_array_array("key_pair",
                        {to_ints(c.key_pair.secret_key), to_ints(c.key_pair.public_key)});
  w.boolean("key_confirmed", c.key_confirmed);
  // Tables must come after every plain key: in TOML a key that follows a table header belongs to
  // that table. A new scalar field has to be written above this line.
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
  // Stands in for the password and the secret key whatever they hold, even when empty.
  // load_raw_config sends this text to the trace log, so a new secret field needs the same mask.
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
  // sodium_init returns 1 when the library is already set up, so a second store in the process
  // passes; only a negative result is a failure.
  if (sodium_init() < 0) std::abort();
}

ConfigStore::~ConfigStore() {
  {
    std::unique_lock lock(jobs_mutex_);
    jobs_done_.wait(lock, [this] { return jobs_in_flight_ == 0; });
  }
  {
    std::lock_guard lock(retry_mutex_);
    stopping_ = true;
  }
  retry_wake_.notify_all();
  if (retry_thread_.joinable()) retry_thread_.join();
}

void ConfigStore::note_store(Record record, std::string_view suffix,
                             const tl::expected<void, ConfigStoreError>& result) {
  std::lock_guard lock(retry_mutex_);
  if (result) {
    if (unstored_[record]) LOG_INFO(kTarget, "Stored {} config after failed attempts", suffix);
    unstored_[record] = false;
    return;
  }
  // One line per run of failures: a disk that stays full would otherwise log every retry.
  if (!unstored_[record]) {
    LOG_ERROR(kTarget, "Failed to store {} config: {}", suffix, result.error().text());
  }
  unstored_[record] = true;
  if (!retry_thread_.joinable() && !stopping_) retry_thread_ = std::thread([this] { retry_loop(); });
  retry_wake_.notify_all();
}

void ConfigStore::retry_store(Record record) {
  switch (record) {
    case kConfigRecord: {
      ensure_config();
      std::unique_lock lock(config_.mutex);
      store_config(config_.value);
      break;
    }
    case kConfig2Record: {
      ensure_config2();
      std::unique_lock lock(config2_.mutex);
      store_config2(config2_.value);
      break;
    }
    case kLocalRecord: {
      ensure_local_config();
      std::unique_lock lock(local_.mutex);
      store_local_config(local_.value);
      break;
    }
    case kRecordCount:
      break;
  }
}

void ConfigStore::retry_loop() {
  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetryPause);
  const auto any = [this] {
    return std::find(unstored_.begin(), unstored_.end(), true) != unstored_.end();
  };
  std::unique_lock lock(retry_mutex_);
  for (;;) {
    retry_wake_.wait(lock, [&] { return stopping_ || any(); });
    if (stopping_) return;
    if (retry_wake_.wait_for(lock, pause, [this] { return stopping_; })) return;
    const auto due = unstored_;
    lock.unlock();
    // No retry lock is held here: the stores take the record locks, then note_store takes it.
    for (size_t r = 0; r < kRecordCount; ++r) {
      if (due[r]) retry_store(static_cast<Record>(r));
    }
    lock.lock();
    pause = any() ? std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            kLongestRetryPause))
                  : std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetryPause);
  }
}

void ConfigStore::store_unstored() {
  std::array<bool, kRecordCount> due;
  {
    std::lock_guard lock(retry_mutex_);
    due = unstored_;
  }
  for (size_t r = 0; r < kRecordCount; ++r) {
    if (due[r]) retry_store(static_cast<Record>(r));
  }
}

ConfigStore& ConfigStore::global() {
  // The destructor, which writes out waiting stores, does not run for this instance;
  // store_unstored is the way to wait for them before exit.
  static ConfigStore* store = new ConfigStore();
  return *store;
}

password_security::KeySource ConfigStore::key_source() {
  // The key pair is handed over as a callback, so building a source takes no lock and creates no
  // keys. The callback holds this, so a source must not outlive the store.
  return ps::KeySource{env_.platform_uuid, [this] { return get_key_pair().public_key; }};
}

void ConfigStore::ensure_config() {
  // Concurrent first users block until the load is over, and the value is set without the slot's
  // mutex because every reader passes through here first. Nothing in load_config may call
  // read_config or modify_config on the same thread: it would wait on its own call_once.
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
  LOG_TRACE(kTarget, "{}", config_debug_string(c));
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
    if (password_should_store || enc_id.should_store) store_config(c);
    return c;
  }
  // A plain id left by an earlier form of the file: keep it, the store seals it.
  if (c.enc_id.empty() && !c.id.empty() && !ps::unprotect_text(c.id, keys).was_protected) {
    store_config(c);
    return c;
  }
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    auto id = gen_id();
    if (id && !id->empty()) {
      c.id = std::move(*id);
      store_config(c);
      return c;
    }
    LOG_ERROR(kTarget, "Failed to generate new id");
  }
  if (password_should_store) store_config(c);
  return c;
}

void ConfigStore::store_config(const Config& record) {
  const auto keys = key_source();
  Config c = record;
  c.password = ps::protect_text(c.password, kMaxProtectedLen, keys);
  c.enc_id = ps::protect_text(c.id, kMaxProtectedLen, keys);
  c.id.clear();
  note_store(kConfigRecord, "", store_text(env_, "", config_toml_text(c)));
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
  if (should_store || pin.should_store) store_config2(c);
  return c;
}

void ConfigStore::store_config2(const Config2& record) {
  const auto keys = key_source();
  Config2 c = record;
  if (c.socks) c.socks->password = ps::protect_text(c.socks->password, kMaxProtectedLen, keys);
  c.unlock_pin = ps::protect_text(c.unlock_pin, kMaxProtectedLen, keys);
  note_store(kConfig2Record, "2", store_text(env_, "2", config2_toml_text(c)));
}

LocalConfig ConfigStore::load_local_config() {
  return load_config_file<LocalConfig>(env_.file_path("_local"), read_local_config_table);
}

void ConfigStore::store_local_config(const LocalConfig& c) {
  note_store(kLocalRecord, "_local", store_text(env_, "_local", local_config_toml_text(c)));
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
  // The id is copied out and the read lock released before set_id runs. Calling set_id from inside
  // the lambda would ask for the write lock of a mutex this thread already holds.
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
  // Held from the cache check to the cache fill, so threads arriving together get the same pair
  // instead of generating one each.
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
    LOG_INFO(kTarget, "Generated new keypair for id: {}", stored.id);
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    pair = KeyPair{Bytes(sk, sk + sizeof sk), Bytes(pk, pk + sizeof pk)};
    {
      std::lock_guard jobs(jobs_mutex_);
      // Counted before the job is spawned; counting inside the job would let the destructor see
      // zero and finish before the job had begun.
      ++jobs_in_flight_;
    }
    // The job is not run here because modify_config needs the Config record loaded, and this call
    // may be part of that very load. The job carries its own copy of the pair, as the local one
    // ends with this call.
    env_.spawn_detached([this, copy = pair] {
      store_new_key_pair(copy);
      // Notified with the lock held, so the destructor cannot pass its wait and destroy jobs_done_
      // while the call is still using it.
      std::lock_guard jobs(jobs_mutex_);
      --jobs_in_flight_;
      jobs_done_.notify_all();
    });
    // Wipes the secret key from the stack array; sodium_memzero is used because a plain memset
    // before the end of scope may be optimised away.
    sodium_memzero(sk, sizeof sk);
  }
  key_pair_cache_ = pair;
  return pair;
}

void ConfigStore::store_new_key_pair(const KeyPair& pair) {
  // Only the key pair is replaced in the current record, so changes made to other fields since the
  // file was read are kept.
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
    // Cleared in the same modification as the flag, so one snapshot carries both and no store
    // holds the new flag with the old entries.
    if (!v) c.keys_confirmed.clear();
    return true;
  });
}

// ---- The process-wide store ----

Config get_config() {
  // The first of these calls to run constructs the shared store; its records are still loaded one
  // by one, when first used.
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
