// The machine's platform UUID: the key source of the secrets kept in the configuration
// files. Narrow on purpose, so that another system's source (the I/O registry) can stand
// in for the Linux one. Any thread may call these; nothing is cached.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zel_common::platform {

// The UUID text of this machine; none when it cannot be read. On Linux the systemd machine
// id (/etc/machine-id), which root and every user read alike.
std::optional<std::string> read_platform_uuid();

// The first line of `path` without surrounding white space; none when the file cannot be
// read or holds no such text.
std::optional<std::string> read_platform_uuid_from(const std::filesystem::path& path);

}  // namespace zel_common::platform
