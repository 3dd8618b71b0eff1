#include "src/common/jobs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libs/zel_common/src/config/config_paths.h"
#include "tests/libs/zel_common/config/store_fixture.h"
#include "tests/src/common/exit_child.h"
#include "tests/test_support.h"

namespace libquorvane::common {
namespace {

namespace cfg = zel_common::config;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::testing::FakePlatform;

// The main instance's relaunch: its socket file goes at once; after the first pause the
// platform is asked to start the application anew (nothing found on PATH runs), after the
// second to terminate it, and the process exits with 255. A second call finds the relaunch
// under way.
TEST(ProcessJobs, RelaunchAsksThePlatformOnceThenExits) {
  cfg::testing::SettingsGuard settings;
  // A socket directory of this test's own, not the one of a running service.
  cfg::APP_NAME.set("QuorvaneJobsTest" + std::to_string(::getpid()));
  const std::string socket = cfg::ipc_path("");
  ASSERT_FALSE(socket.empty());
  quorvane::testing::write_file(socket, "");
  quorvane::testing::TempDir bin;
  quorvane::testing::write_file(bin.path() / "open", "#!/bin/sh\ntouch \"$0.ran\"\n");
  fs::permissions(bin.path() / "open", fs::perms::owner_all);
  quorvane::testing::ScopedEnv path("PATH", bin.path().native() + ":/usr/bin:/bin");

  const auto run = quorvane::testing::run_until_exit([&](FakePlatform& platform) {
    Jobs* jobs = make_process_jobs(platform).release();  // lives until the exit
    jobs->relaunch();
    jobs->relaunch();
  });
  EXPECT_EQ(run.exit_status, 255);
  std::vector<std::string> names;
  for (const auto& r : run.requests) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"relaunch_app", "terminate_app"}));
  if (names.size() == 2) {
    EXPECT_GE(run.requests[0].at, 1500ms);
    EXPECT_GE(run.requests[1].at - run.requests[0].at, 300ms);
  }
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(fs::exists(bin.path() / "open.ran"));
  std::error_code ignored;
  fs::remove_all(cfg::ipc_directory(), ignored);
}

}  // namespace
}  // namespace libquorvane::common
