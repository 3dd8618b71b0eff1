/*
 * Renames without replacing the target, in one atomic step where the kernel and file system
 * support it.
 */
#include "libs/zel_common/src/platform/file_ops.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace zel_common::platform {

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return std::make_error_code(std::errc::file_exists);
  // EINVAL and ENOSYS mean the flag or the call is unsupported, so only they lead to the fallback;
  // plain rename would replace an existing target, hence the check before it.
  if (errno != EINVAL && errno != ENOSYS) return std::error_code(errno, std::system_category());
  std::error_code ec;
  if (std::filesystem::exists(to, ec)) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::error_code(errno, std::system_category());
}

}  // namespace zel_common::platform
