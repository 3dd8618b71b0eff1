// The service start proper: logs who it runs as, then serves the "_service" socket on this
// thread for the life of the process. Called once, on the main thread, after logging is set
// up. The module keeps the product's platform name; it builds on every platform.
#pragma once

namespace libquorvane::platform::macos {

// Returns only when the IPC server could not start; the reason is logged. The exit status
// for it: 0 when another live instance serves the socket, 1 for any other reason.
int start_service();

}  // namespace libquorvane::platform::macos
