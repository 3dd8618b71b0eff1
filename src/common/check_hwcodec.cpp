/*
 * Recognises the command line of a probe process and, in that process, sends one codec record over
 * IPC before returning.
 */
#include "src/common/check_hwcodec.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/rezir/src/common/hwcodec.h"
#include "src/ipc/connection.h"

namespace libquorvane::common {

namespace asio = boost::asio;

bool is_check_hwcodec_args(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == rezir::common::hwcodec::kCheckHwcodecArg;
}

// The lambda captures locals and parameters by reference, which holds because runtime.run()
// returns only after the coroutine has finished, while this frame still exists. A failed
// connection or send is ignored and does not change the exit status.
int run_check_hwcodec_config(std::string_view postfix, uint64_t connect_ms) {
  namespace hw = rezir::common::hwcodec;
  const std::string text = hw::hwcodec_config_to_json(hw::HwCodecConfig{});
  asio::io_context runtime;
  asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<void> {
        auto connection = co_await ipc::connect_ipc(connect_ms, postfix);
        // Nobody to tell: the service has gone, or was never there.
        if (!connection) co_return;
        const ipc::Data message{ipc::Data::HwCodecConfig{text}};
        (void)co_await ipc::connection_send(*connection, message);
      },
      asio::detached);
  runtime.run();
  return 0;
}

}  // namespace libquorvane::common
