// The two instance flags that tell in which role the process was started: a server instance
// ("--server") or the main instance (no option-like first argument). Each flag is computed
// once, on first use, from the process arguments; any thread may read them.
#pragma once

#include <string>
#include <vector>

namespace libquorvane::common {

bool is_server();
bool is_main();

// Both flags as one value, for code that is handed its role rather than reading the process's.
struct InstanceRole {
  bool server = false;
  bool main = true;
};
InstanceRole process_role();

// The rules behind the flags, on the executable path followed by the arguments.
bool is_server_args(const std::vector<std::string>& args);
bool is_main_args(const std::vector<std::string>& args);

}  // namespace libquorvane::common
