// The network-test trigger of the Options and Socks sets: a change of the direct-connection
// flag starts the public IPv6 discovery and the NAT test. Kept apart from the tests
// themselves so that the message handler needs no transport header. Any thread; it only
// reads the configuration and hands the start to the jobs.
#pragma once

namespace libquorvane::common {

class Jobs;
class OptionReader;

// Starts the network tests (jobs.start_nat_test) when the direct-connection flag read
// through `reader` differs from old_direct.
void test_network_if_direct_changed(bool old_direct, const OptionReader& reader, Jobs& jobs);
// The same on the process-wide store and jobs.
void test_network_if_direct_changed(bool old_direct);

}  // namespace libquorvane::common
