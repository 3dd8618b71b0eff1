// The passwords that verify peers: the one-time password (memory only), the permanent
// password with the deployment's hard-set fallback, the salt, the unlock PIN, and the rule
// that lets the connection manager be hidden. Any thread. Lock order: Config, then
// Config2, then the trusted-device cache (a new permanent password clears the devices).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/config/trusted_devices.h"

namespace zel_common::config {

// Digits 2-9, then a-z without l and o.
inline constexpr std::string_view ALPHANUMERIC_CHARSET = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr std::string_view NUMERIC_CHARSET = "0123456789";

// One uniformly random 64-bit value per call, from a cryptographically secure source.
// REQUIRES: callable from any thread (Passwords calls it without a lock of its own).
using RandomSource = std::function<uint64_t()>;

// True (and a warning logged) when `secret` is too long for the protected form of the
// records; the set of such a secret is refused and the old value kept. `what` names it.
bool refuse_unstorable(std::string_view what, std::string_view secret);

// n characters, each chosen by one 64-bit draw modulo the set size.
// REQUIRES: charset not empty.
std::string random_string(size_t n, std::string_view charset, const RandomSource& random);

class Passwords {
 public:
  // `random` defaults to the store's random source.
  Passwords(ConfigStore& store, TrustedDevices& trusted, RandomSource random = {});

  // Length from "temporary-password-length" ("10" or "8", else 6); digits only when
  // "allow-numeric-one-time-password" is "Y".
  std::string generate_temporary_password();
  void update_temporary_password();
  // Made on first use with the options of that moment.
  std::string temporary_password();

  // Config.password, else the hard-set "password", else empty.
  std::string get_permanent_password();
  // Asking for the hard-set value clears a stored, different password, so the hard-set one
  // is in force afterwards. A change stores Config and clears the trusted devices. A value
  // too long to store is refused (refuse_unstorable), as for the unlock PIN.
  void set_permanent_password(std::string value);
  // Made (6 characters) and stored on the first call that finds it empty.
  std::string get_salt();
  void set_salt(std::string salt);
  std::string get_unlock_pin();
  void set_unlock_pin(std::string pin);
  bool hide_cm();

  static Passwords& global();

 private:
  ConfigStore& store_;
  TrustedDevices& trusted_;
  RandomSource random_;
  std::shared_mutex mutex_;  // guards temporary_
  std::optional<std::string> temporary_;
};

// The process-wide instance over ConfigStore::global().
std::string temporary_password();
void update_temporary_password();
std::string get_permanent_password();
void set_permanent_password(std::string value);
std::string get_salt();
void set_salt(std::string salt);
std::string get_unlock_pin();
void set_unlock_pin(std::string pin);
bool hide_cm();

}  // namespace zel_common::config
