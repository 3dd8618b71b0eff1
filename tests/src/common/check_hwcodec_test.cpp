/*
 * Checks that is_check_hwcodec_args compares the whole of the first argument after the program
 * name, args[1], with --check-hwcodec-config.
 */
#include "src/common/check_hwcodec.h"

#include <gtest/gtest.h>

namespace libquorvane::common {
namespace {

TEST(CheckHwcodecArgs, OnlyTheFirstArgumentCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool probe;
  };
  // A longer or shorter text fails, so a prefix match would not do. The empty list has no args[1]
  // to read.
  const Case kCases[] = {
      {"probe child", {"svc", "--check-hwcodec-config"}, true},
      {"later arguments ignored", {"svc", "--check-hwcodec-config", "--server"}, true},
      {"no argument", {"svc"}, false},
      {"server", {"svc", "--server"}, false},
      {"not first", {"svc", "--server", "--check-hwcodec-config"}, false},
      {"longer", {"svc", "--check-hwcodec-config=1"}, false},
      {"shorter", {"svc", "--check-hwcodec"}, false},
      {"empty", {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_check_hwcodec_args(c.args), c.probe);
  }
}

}  // namespace
}  // namespace libquorvane::common
