/*
 * Compares the direct-connection flag before and after a settings change.
 */
#include "src/common/network_trigger.h"

#include "libs/zel_common/src/config.h"
#include "src/common/jobs.h"
#include "src/common/nat_test.h"

namespace libquorvane::common {

void test_network_if_direct_changed(bool old_direct, zel_common::config::ConfigStore& store,
                                    Jobs& jobs) {
  // Reads the flag now, so old_direct must be taken before the change is stored; a switch either
  // way counts.
  if (direct_connection_flag(store) != old_direct) jobs.start_nat_test();
}

void test_network_if_direct_changed(bool old_direct) {
  test_network_if_direct_changed(old_direct, zel_common::config::ConfigStore::global(),
                                 process_jobs());
}

}  // namespace libquorvane::common
