#include "libs/zel_common/src/platform/platform_uuid.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace zel_common::platform {
namespace {

using quorvane::testing::TempDir;
using quorvane::testing::write_file;

TEST(PlatformUuidTest, ReadsTheFirstLineTrimmed) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> uuid;
  };
  const Case kCases[] = {
      {"machine id with newline", "0f3a9c52d1e84b7a96c2e5d0a1b4c7e9\n",
       "0f3a9c52d1e84b7a96c2e5d0a1b4c7e9"},
      {"without newline", "abc", "abc"},
      {"surrounding blanks", "  abc \r\nsecond line\n", "abc"},
      {"empty file", "", std::nullopt},
      {"blank line", "\n", std::nullopt},
      {"missing file", std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / ("id" + std::to_string(n++));
    if (c.content) write_file(path, *c.content);
    EXPECT_EQ(read_platform_uuid_from(path), c.uuid);
  }
}

}  // namespace
}  // namespace zel_common::platform
