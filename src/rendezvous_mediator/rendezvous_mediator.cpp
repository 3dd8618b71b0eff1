/*
 * Raises both restart flags by atomic exchange and ignores their old values, so a request made
 * while they are already up only logs again.
 */
#include "src/rendezvous_mediator/rendezvous_mediator.h"

#include "libs/zel_common/src/logger.h"

namespace libquorvane::rendezvous_mediator {

namespace {
constexpr std::string_view kTarget = "libquorvane::rendezvous_mediator";
}  // namespace

std::array<std::atomic<bool>, 2> RENDEZVOUS_RESTART_FLAGS{};

void restart_rendezvous_mediator() {
  for (auto& flag : RENDEZVOUS_RESTART_FLAGS) flag.exchange(true);
  LOG_INFO(kTarget, "server restart");
}

}  // namespace libquorvane::rendezvous_mediator
