/*
 * Looks up a user id with getpwuid_r and copies the name and home directory out of the call's
 * buffer.
 */
#include "libs/zel_common/src/platform/user_db.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zel_common::platform {

std::optional<UserEntry> lookup_user(uint32_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no suggestion; the loop below doubles from 512 if needed.
  if (size < 0) size = 512;
  std::vector<char> buf(static_cast<size_t>(size));
  passwd pw{};
  passwd* result = nullptr;
  int rc;
  // Long gecos fields outgrow the suggested size; the buffer grows until the entry fits.
  while ((rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &result)) ==
             ERANGE &&
         buf.size() < (size_t{1} << 20)) {
    buf.resize(buf.size() * 2);
  }
  // An unknown uid shows as rc 0 with a null result, so both are tested.
  if (rc != 0 || result == nullptr) return std::nullopt;
  UserEntry entry;
  if (result->pw_name != nullptr) entry.name = result->pw_name;
  if (result->pw_dir != nullptr) entry.home = result->pw_dir;
  return entry;
}

}  // namespace zel_common::platform
