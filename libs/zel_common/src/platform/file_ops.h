// File-system calls that differ between systems and have no portable form in the standard
// library. Any thread.
#pragma once

#include <filesystem>
#include <system_error>

namespace zel_common::platform {

// Renames `from` to `to` unless `to` exists: the file_exists error then, else the system's.
// Where the file system has no such rename it checks first, which leaves a short window.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

}  // namespace zel_common::platform
