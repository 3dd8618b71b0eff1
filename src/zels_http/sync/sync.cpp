/*
 * Answers from one mutex-guarded flag, created on first use, that starts false and that nothing
 * here sets.
 */
#include "src/zels_http/sync/sync.h"

#include <mutex>

namespace libquorvane::zels_http::sync {

namespace {
struct SyncFlag {
  std::mutex mutex;
  bool value = false;
};

SyncFlag& SERVER_SYNC_FLAG() {
  static SyncFlag flag;
  return flag;
}
}  // namespace

bool get_sync_flag() {
  auto& flag = SERVER_SYNC_FLAG();
  std::lock_guard lock(flag.mutex);
  return flag.value;
}

}  // namespace libquorvane::zels_http::sync
