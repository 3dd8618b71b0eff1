// The probe child's side of the hardware-codec check. The service starts its own executable
// with "--check-hwcodec-config"; main hands that process to run_check_hwcodec_config instead
// of the service start-up, so the child never sets up the service's log (which would rotate
// it), never looks at the socket's pid file and never binds or removes the socket. It sends
// what it found to the running service as `HwCodecConfig` and ends. This build probes no
// hardware codec, so what it sends is the default record. Runs on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace libquorvane::common {

// True when the first argument after the executable path is "--check-hwcodec-config".
bool is_check_hwcodec_args(const std::vector<std::string>& args);

// Sends the record to the service socket of `postfix`, waiting at most `connect_ms` for the
// connection. The exit status of the probe process: 0, whether or not the service was there.
int run_check_hwcodec_config(std::string_view postfix = "_service", uint64_t connect_ms = 3000);

}  // namespace libquorvane::common
