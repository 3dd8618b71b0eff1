#include "src/platform/macos/service.h"

#include "libs/zel_common/src/logger.h"
#include "src/common/handler_services.h"
#include "src/ipc/server.h"

namespace libquorvane::platform::macos {

namespace {
constexpr std::string_view kTarget = "libquorvane::platform::macos";
}  // namespace

void start_service() {
  // The user database is only consulted when the line will be written.
  if (zel_common::log::enabled(zel_common::log::Level::Info, kTarget)) {
    LOG_INFO(kTarget, "Username: {}", common::get_active_username());
  }
  auto result = ipc::start_ipc_server("_service");
  if (!result) LOG_ERROR(kTarget, "Failed to start ipc_service: {}", result.error().message);
}

}  // namespace libquorvane::platform::macos
