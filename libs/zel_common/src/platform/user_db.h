// The one lookup in the user database: a user's name and home directory by id. Both the
// configuration paths (the home when $HOME is unset) and the service's platform layer (the
// effective user's name) ask here. Any thread; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zel_common::platform {

struct UserEntry {
  std::string name;
  std::filesystem::path home;  // empty when the entry names none
};

// The entry of `uid`; none when the database has none or cannot be read.
std::optional<UserEntry> lookup_user(uint32_t uid);

}  // namespace zel_common::platform
