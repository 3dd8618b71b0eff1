/*
 * Takes the first line of a text file, here the systemd machine id, and strips blanks, tabs and
 * line ends from both sides.
 */
#include "libs/zel_common/src/platform/platform_uuid.h"

#include <fstream>
#include <string_view>

namespace zel_common::platform {

std::optional<std::string> read_platform_uuid_from(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = line.find_first_not_of(kSpace);
  // A blank first line yields nothing, even when later lines hold text.
  if (first == std::string::npos) return std::nullopt;
  const auto last = line.find_last_not_of(kSpace);
  return line.substr(first, last - first + 1);
}

std::optional<std::string> read_platform_uuid() {
  return read_platform_uuid_from("/etc/machine-id");
}

}  // namespace zel_common::platform
