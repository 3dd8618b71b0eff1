// The service process entry point, and that of the hardware-codec probe child.
#include <string>
#include <vector>

#include "libs/zel_common/src/lib.h"
#include "src/common/check_hwcodec.h"
#include "src/common/custom_client.h"
#include "src/platform/macos/service.h"

int main(int argc, char** argv) {
  // Before logging exists: whatever goes wrong here leaves the built-in settings in force.
  libquorvane::common::load_custom_client();
  // The probe child: a second service start would rotate the service's log and could take
  // the live socket for a stale one.
  if (libquorvane::common::is_check_hwcodec_args(std::vector<std::string>(argv, argv + argc))) {
    return libquorvane::common::run_check_hwcodec_config();
  }
  (void)zel_common::init_log(false, "service");
  return libquorvane::platform::macos::start_service();
}
