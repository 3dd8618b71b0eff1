#include "libs/zel_common/src/config/passwords.h"

#include <mutex>

#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/logger.h"

namespace zel_common::config {

namespace {
constexpr std::string_view kTarget = "zel_common::config";
}  // namespace

bool refuse_unstorable(std::string_view what, std::string_view secret) {
  // A longer one would be served from memory but stored as the empty text, so it would be
  // gone after the next restart.
  if (password_security::fits_protected_length(secret, kMaxProtectedLen)) return false;
  LOG_WARN(kTarget, "Refused to set the {}: longer than {} characters", what, kMaxProtectedLen);
  return true;
}

std::string random_string(size_t n, std::string_view charset, const RandomSource& random) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out += charset[random() % charset.size()];
  return out;
}

Passwords::Passwords(ConfigStore& store, TrustedDevices& trusted, RandomSource random)
    : store_(store), trusted_(trusted), random_(std::move(random)) {
  if (!random_) {
    random_ = [&store] {
      uint8_t bytes[8];
      store.env().random_bytes(bytes, sizeof bytes);
      uint64_t v = 0;
      for (uint8_t b : bytes) v = (v << 8) | b;
      return v;
    };
  }
}

std::string Passwords::generate_temporary_password() {
  std::string length = get_option("temporary-password-length", store_);
  size_t n = length == "10" ? 10 : length == "8" ? 8 : 6;
  std::string_view set = get_option("allow-numeric-one-time-password", store_) == "Y"
                             ? NUMERIC_CHARSET
                             : ALPHANUMERIC_CHARSET;
  return random_string(n, set, random_);
}

void Passwords::update_temporary_password() {
  std::string fresh = generate_temporary_password();
  std::unique_lock lock(mutex_);
  temporary_ = std::move(fresh);
}

std::string Passwords::temporary_password() {
  {
    std::shared_lock lock(mutex_);
    if (temporary_) return *temporary_;
  }
  std::string fresh = generate_temporary_password();
  std::unique_lock lock(mutex_);
  // Another first caller may have won; everyone then sees its value.
  if (!temporary_) temporary_ = std::move(fresh);
  return *temporary_;
}

std::string Passwords::get_permanent_password() {
  std::string password;
  store_.read_config([&](const Config& c) { password = c.password; });
  if (!password.empty()) return password;
  return HARD_SETTINGS.get("password").value_or(std::string());
}

void Passwords::set_permanent_password(std::string value) {
  // The hard-set password is in force whenever none is stored.
  auto hard = HARD_SETTINGS.get("password");
  if (hard && *hard == value) value.clear();
  if (refuse_unstorable("permanent password", value)) return;
  store_.modify_config([&](Config& c) {
    if (c.password == value) return false;
    c.password = std::move(value);
    // Devices trusted under the old password lose their trust, under the Config lock;
    // clearing first means a failure in between never leaves them trusted.
    trusted_.clear_trusted_devices();
    return true;
  });
}

std::string Passwords::get_salt() {
  std::string salt;
  store_.read_config([&](const Config& c) { salt = c.salt; });
  if (!salt.empty()) return salt;
  // Test and creation under one write lock, so concurrent first calls agree.
  store_.modify_config([&](Config& c) {
    if (!c.salt.empty()) {
      salt = c.salt;
      return false;
    }
    c.salt = random_string(6, ALPHANUMERIC_CHARSET, random_);
    salt = c.salt;
    return true;
  });
  return salt;
}

void Passwords::set_salt(std::string salt) {
  store_.modify_config([&](Config& c) {
    if (c.salt == salt) return false;
    c.salt = std::move(salt);
    return true;
  });
}

std::string Passwords::get_unlock_pin() {
  std::string pin;
  store_.read_config2([&](const Config2& c) { pin = c.unlock_pin; });
  return pin;
}

void Passwords::set_unlock_pin(std::string pin) {
  if (refuse_unstorable("unlock PIN", pin)) return;
  store_.modify_config2([&](Config2& c) {
    if (c.unlock_pin == pin) return false;
    c.unlock_pin = std::move(pin);
    return true;
  });
}

bool Passwords::hide_cm() {
  return get_option("approve-mode", store_) == "password" &&
         get_option("verification-method", store_) == "use-permanent-password" &&
         get_option("allow-hide-cm", store_) == "Y";
}

Passwords& Passwords::global() {
  static Passwords instance(ConfigStore::global(), TrustedDevices::global());
  return instance;
}

std::string temporary_password() {
  return Passwords::global().temporary_password();
}
void update_temporary_password() {
  Passwords::global().update_temporary_password();
}
std::string get_permanent_password() {
  return Passwords::global().get_permanent_password();
}
void set_permanent_password(std::string value) {
  Passwords::global().set_permanent_password(std::move(value));
}
std::string get_salt() {
  return Passwords::global().get_salt();
}
void set_salt(std::string salt) {
  Passwords::global().set_salt(std::move(salt));
}
std::string get_unlock_pin() {
  return Passwords::global().get_unlock_pin();
}
void set_unlock_pin(std::string pin) {
  Passwords::global().set_unlock_pin(std::move(pin));
}
bool hide_cm() {
  return Passwords::global().hide_cm();
}

}  // namespace zel_common::config
