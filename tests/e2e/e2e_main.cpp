// The end-to-end tests bind and remove the product's fixed paths under /tmp/Quorvane. Run as
// root, each test process first moves into a mount namespace of its own whose /tmp is a
// fresh tmpfs, so a service running on this machine keeps its socket and pid file; the
// services a test starts inherit that /tmp. (A tmpfs over /tmp/Quorvane alone would be
// detached as soon as anything outside removed that directory.) Without root, E2eLock
// refuses to run while something else answers at the product's sockets.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// What the tests reach by path and a private /tmp would hide.
constexpr const char* kPathsOutsideTmp[] = {QUORVANE_SERVICE_BINARY, QUORVANE_TEST_DATA};

bool under_tmp(std::string_view path) {
  return path == "/tmp" || path.starts_with("/tmp/");
}

// REQUIRES: no other thread runs yet (a namespace of its own needs a single thread).
// The reason when there is none: this process then shares the machine's /tmp.
std::string enter_private_tmp() {
  for (const char* path : kPathsOutsideTmp) {
    if (under_tmp(path)) return std::string(path) + " lies under /tmp";
  }
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Mounts made here stay here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private: ") + std::strerror(errno);
  }
  if (mount("quorvane-e2e", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return std::string("tmpfs on /tmp: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() == 0) {
    if (const std::string why = enter_private_tmp(); !why.empty()) {
      std::fprintf(stderr, "e2e: no private /tmp (%s); sharing the machine's\n", why.c_str());
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
