// The configuration records as plain values: what the TOML files, the IPC JSON form and the
// accessors share. Field order is the order of every written form. No locking here: the
// process-wide instances live in the configuration store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/zel_common/src/config/settings_maps.h"

namespace zel_common::config {

using Bytes = std::vector<uint8_t>;

// The device's Ed25519 signing pair. An empty secret key means there is none.
struct KeyPair {
  Bytes secret_key;  // 64 bytes: seed then public key
  Bytes public_key;  // 32 bytes
  bool operator==(const KeyPair&) const = default;
};

// Main record (<App>.toml): identity and secrets. `id` and `password` are plain in
// memory; the file holds them protected.
struct Config {
  std::string id;
  std::string enc_id;
  std::string password;
  std::string salt;
  KeyPair key_pair;
  bool key_confirmed = false;
  std::map<std::string, bool, std::less<>> keys_confirmed;
  bool operator==(const Config&) const = default;
};

struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;  // plain in memory, protected in the file
  bool operator==(const Socks5Server&) const = default;
};

// Second record (<App>2.toml): reachability settings and stored options.
struct Config2 {
  std::string rendezvous_server;
  int32_t nat_type = 0;
  int32_t serial = 0;
  std::string unlock_pin;       // plain in memory, protected in the file
  std::string trusted_devices;  // protected form in memory and in the file
  std::optional<Socks5Server> socks;
  OptionMap options;
  bool operator==(const Config2&) const = default;
};

// Local record (<App>_local.toml). Only `options` is used by the service; the rest is
// carried through load and store for the product's other processes.
struct LocalConfig {
  std::string remote_id;
  std::string kb_layout_type;
  int32_t size[4] = {0, 0, 0, 0};
  std::vector<std::string> fav;
  OptionMap options;
  std::map<std::string, std::string, std::less<>> ui_flutter;
  bool operator==(const LocalConfig&) const = default;
};

struct TrustedDevice {
  Bytes hwid;
  int64_t time = 0;  // milliseconds since the Unix epoch
  std::string id;
  std::string name;
  std::string platform;
  bool operator==(const TrustedDevice&) const = default;
};

}  // namespace zel_common::config
