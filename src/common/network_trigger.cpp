#include "src/common/network_trigger.h"

#include "src/common/jobs.h"
#include "src/common/option_reader.h"
#include "src/common/options_change_guard.h"

namespace libquorvane::common {

void test_network_if_direct_changed(bool old_direct, const OptionReader& reader, Jobs& jobs) {
  if (direct_connection_allowed(reader) != old_direct) jobs.start_nat_test();
}

void test_network_if_direct_changed(bool old_direct) {
  test_network_if_direct_changed(old_direct, store_option_reader(), process_jobs());
}

}  // namespace libquorvane::common
