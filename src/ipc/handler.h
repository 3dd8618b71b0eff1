// The service side of the message protocol: answers configuration queries from the store,
// applies configuration changes to it, and drops every message the service does not serve.
// handle_message is the whole decision for one message, made over a HandlerContext (the
// store objects, the platform and the jobs), so tests give it their own; the server runs it
// over the process-wide context. Called on the IPC server's runtime
// thread, one message at a time per connection. A change it makes to the store does not wait
// there for the file: the connection loop holds the reply until the store has completed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/config/passwords.h"
#include "libs/zel_common/src/config/rendezvous_servers.h"
#include "libs/zel_common/src/config/trusted_devices.h"
#include "src/common/instance_flags.h"
#include "src/common/jobs.h"
#include "src/ipc/data.h"
#include "src/platform/platform.h"

namespace rezir::common::hwcodec {
class HwCodecConfigKeeper;
}

namespace libquorvane::ipc {

// What one message asks of its connection: at most one reply, and work that must run once
// the reply has been sent (or its sending failed).
struct HandlerOutcome {
  std::optional<Data> reply;
  std::function<void()> after_reply;
};

// What the handler works on; nothing owned. The objects must outlive every outcome made
// over them, since the follow-up work uses them too.
struct HandlerContext {
  zel_common::config::ConfigStore& store;
  zel_common::config::Passwords& passwords;
  zel_common::config::TrustedDevices& trusted_devices;
  zel_common::config::RendezvousServers& rendezvous_servers;
  const platform::Platform& platform;
  common::Jobs& jobs;
  rezir::common::hwcodec::HwCodecConfigKeeper& hwcodec;
  // The file the log goes to, as SystemInfo reports it.
  std::filesystem::path log_path;
  // Server or main instance: what Close does depends on it.
  common::InstanceRole role;

  // The process-wide store objects, platform and jobs; made on first use.
  static HandlerContext& global();
};

HandlerOutcome handle_message(HandlerContext& context, Data message);

// The text of a path, or none when it is not valid UTF-8.
std::optional<std::string> path_to_str(const std::filesystem::path& path);

// Last click and last mouse move; nothing in the service changes them.
inline constexpr int64_t LAST_CLICK_TIME = 0;
inline constexpr int64_t LAST_MOUSE_MOVE_TIME = 0;

}  // namespace libquorvane::ipc
