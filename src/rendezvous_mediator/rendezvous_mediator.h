// Restart requests for the connection to the rendezvous server. The service only raises
// them when the settings that decide how the server is reached change; nothing here
// lowers them again. Atomic; any thread.
#pragma once

#include <array>
#include <atomic>

namespace libquorvane::rendezvous_mediator {

// Both are always raised together.
extern std::array<std::atomic<bool>, 2> RENDEZVOUS_RESTART_FLAGS;

// Raises both restart flags and logs the restart.
void restart_rendezvous_mediator();

}  // namespace libquorvane::rendezvous_mediator
