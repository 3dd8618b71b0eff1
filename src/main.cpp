// The service process entry point.
#include "libs/zel_common/src/lib.h"
#include "src/common/custom_client.h"
#include "src/platform/macos/service.h"

int main() {
  // Before logging exists: whatever goes wrong here leaves the built-in settings in force.
  libquorvane::common::load_custom_client();
  (void)zel_common::init_log(false, "service");
  libquorvane::platform::macos::start_service();
  return 0;
}
