#include "libs/zel_common/src/platform/file_ops.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace zel_common::platform {
namespace {

using quorvane::testing::read_file;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
  struct Case {
    const char* name;
    bool target_exists;
    std::error_code expected;
  };
  const Case kCases[] = {
      {"free name", false, {}},
      {"taken name", true, std::make_error_code(std::errc::file_exists)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto from = dir.path() / "current.log";
    const auto to = dir.path() / "rotated.log";
    write_file(from, "new");
    if (c.target_exists) write_file(to, "old");
    EXPECT_EQ(rename_no_replace(from, to), c.expected);
    EXPECT_EQ(read_file(to), c.target_exists ? "old" : "new");
    EXPECT_EQ(std::filesystem::exists(from), c.target_exists);
  }
}

}  // namespace
}  // namespace zel_common::platform
