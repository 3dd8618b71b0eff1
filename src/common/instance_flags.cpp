#include "src/common/instance_flags.h"

#include "src/platform/platform.h"

namespace libquorvane::common {

bool is_server_args(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == "--server";
}

bool is_main_args(const std::vector<std::string>& args) {
  if (args.size() < 2) return true;
  const std::string& first = args[1];
  return first.size() < 2 || first.compare(0, 2, "--") != 0;
}

// Arguments are compared as bytes, so one that is not valid UTF-8 simply does not match.
bool is_server() {
  static const bool value = is_server_args(platform::default_platform().process_arguments());
  return value;
}

bool is_main() {
  static const bool value = is_main_args(platform::default_platform().process_arguments());
  return value;
}

InstanceRole process_role() {
  return InstanceRole{is_server(), is_main()};
}

}  // namespace libquorvane::common
