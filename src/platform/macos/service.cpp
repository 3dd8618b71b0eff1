#include "src/platform/macos/service.h"

#include "libs/rezir/src/common/hwcodec.h"
#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/logger.h"
#include "src/common/handler_services.h"
#include "src/ipc/server.h"

namespace libquorvane::platform::macos {

namespace {
constexpr std::string_view kTarget = "libquorvane::platform::macos";
}  // namespace

int start_service() {
  // The user database is only consulted when the line will be written.
  if (zel_common::log::enabled(zel_common::log::Level::Info, kTarget)) {
    LOG_INFO(kTarget, "Username: {}", common::get_active_username());
  }
  // Before any store runs: what a crash left mid-store goes first.
  zel_common::config::remove_leftover_temp_files();
  rezir::common::hwcodec::hwcodec_keeper().remove_leftover_temp_files();
  auto result = ipc::start_ipc_server("_service");
  // The writer thread does not outlive the process: what it still holds is written now.
  zel_common::config::ConfigStore::global().store_unstored();
  if (result) return 0;
  LOG_ERROR(kTarget, "Failed to start ipc_service: {}", result.error().message);
  // A supervisor must not read a start that failed for any other reason as a success.
  return result.error().already_running ? 0 : 1;
}

}  // namespace libquorvane::platform::macos
