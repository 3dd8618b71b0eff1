/*
 * A child process that probes the hardware codecs is run first against fake processes on a virtual
 * clock, then as real shell scripts with shorter timings. A run spawns the executable, sleeps and
 * polls for up to thirty seconds, kills a child that is still going, pauses briefly and makes a
 * last inquiry, and the log lines tell these endings apart. The start tests cover the step before:
 * option, IPC record and any earlier launch decide whether a thread gets that run. Options,
 * sleeping, threads and processes all enter through an Env, which is where the tests put their
 * substitutes.
 */
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "libs/rezir/src/common/hwcodec.h"
#include "tests/libs/zel_common/platform/fake_process_control.h"
#include "tests/test_support.h"

namespace rezir::common::hwcodec {
namespace {

using namespace std::chrono_literals;
using zel_common::IoError;
using zel_common::log::Level;
using zel_common::platform::ExitStatus;
using zel_common::platform::testing::FakeProcessControl;
using ms = std::chrono::milliseconds;

// The specified timings on the fake's virtual clock.
class ProbeRunTest : public ::testing::Test {
 protected:
  // The Env points into this fixture, so the check must not outlive it. Timings are left at their
  // defaults, which the expected sleeps below rely on.
  HwCodecCheck make_check() {
    HwCodecCheck::Env env;
    env.get_option = [](std::string_view) { return std::string(); };
    env.is_set_by_ipc = [] { return false; };
    env.processes = &fake;
    env.sleep = [this](ms d) { fake.sleep(d); };
    env.start_thread = [](std::function<void()> body) { body(); };
    return HwCodecCheck(std::move(env));
  }
  // Calls the run directly, past the option, the IPC record and the limit of one launch.
  void run() { make_check().run_hwcodec_check_process(); }

  // The messages at INFO level and above, in order.
  std::vector<std::string> outcome() const {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      // Levels grow from severe to chatty, so this keeps errors and drops debug lines.
      if (l.level <= Level::Info) out.push_back(l.message);
    }
    return out;
  }
  // The one-second sleeps before each poll and then the closing one: sleeps_of(3, 30ms) is 1000,
  // 1000, 1000, 30.
  std::vector<ms> sleeps_of(int polls, ms last) const {
    std::vector<ms> v(static_cast<size_t>(polls), 1000ms);
    v.push_back(last);
    return v;
  }

  FakeProcessControl fake;
  quorvane::testing::LogCapture log;
};

TEST_F(ProbeRunTest, StartsItsOwnExecutableWithTheOneArgument) {
  fake.exits_after = 0ms;
  run();
  ASSERT_EQ(fake.spawns.size(), 1u);
  EXPECT_EQ(fake.spawns[0].first, "/opt/quorvane/service");
  // The list holds the arguments after the program name, which is not part of it.
  EXPECT_EQ(fake.spawns[0].second, std::vector<std::string>{"--check-hwcodec-config"});
}

TEST_F(ProbeRunTest, ChildThatEndsByItselfIsReapedAtTheNextPollAndNeverSignalled) {
  struct Case {
    const char* name;
    ms exits_after;
    int exit_code;
    int polls;
  };
  // A sleep comes before each poll, so polls fall at 1000, 2000 and so on up to 30000 ms. A child
  // ending at 2500 is seen by the third, and one ending exactly at 30000 is still collected by the
  // thirtieth, without a kill.
  const Case kCases[] = {
      {"at once", 0ms, 0, 1},
      {"after 2.5 s", 2500ms, 0, 3},
      {"with a code, just before the last poll", 29999ms, 3, 30},
      {"exactly at the last poll", 30000ms, 1, 30},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the calls recorded for the case before.
    fake = FakeProcessControl{};
    fake.exits_after = c.exits_after;
    fake.exit_code = c.exit_code;
    quorvane::testing::LogCapture capture;
    run();
    EXPECT_EQ(fake.try_waits, c.polls);
    // The 30 ms pause is made even when a poll has already collected the child.
    EXPECT_EQ(fake.sleeps, sleeps_of(c.polls, 30ms));
    EXPECT_TRUE(fake.signals.empty());
    EXPECT_EQ(fake.waits, 0);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, Level::Info);
    EXPECT_EQ(capture.lines()[0].target, "rezir::common::hwcodec");
    EXPECT_EQ(capture.lines()[0].message,
              "Check hwcodec config, exit with: exit status: " + std::to_string(c.exit_code));
  }
}

TEST_F(ProbeRunTest, ChildThatKeepsRunningIsKilledAfterTheLastPoll) {
  // Empty means that the child does not end by itself.
  fake.exits_after = std::nullopt;
  run();
  EXPECT_EQ(fake.sleeps, sleeps_of(30, 30ms));
  ASSERT_EQ(fake.signals.size(), 1u);
  // Stamped 30000 ms, so the kill follows the thirtieth poll at once and comes before the 30 ms
  // pause. That pause gives the child time to die before inquiry 31, which collects it.
  EXPECT_EQ(fake.signals[0], std::make_pair(SIGKILL, ms(30000)));
  EXPECT_EQ(fake.try_waits, 31);
  EXPECT_EQ(outcome(), std::vector<std::string>{"Check hwcodec config, exit with: signal: 9"});
}

TEST_F(ProbeRunTest, ChildStillRunningAfterTheKillIsWaitedFor) {
  fake.exits_after = std::nullopt;
  // Longer than the 30 ms pause: the last inquiry at 30030 finds the child alive until 30050, so
  // the blocking wait has to collect it.
  fake.dies_after_kill = 50ms;
  run();
  EXPECT_EQ(fake.waits, 1);
  EXPECT_EQ(outcome(), (std::vector<std::string>{
                           "Check hwcodec config, status not ready yet, let's really wait",
                           "Check hwcodec config, wait result: ExitStatus(signal: 9)"}));
}

TEST_F(ProbeRunTest, FailedKillIsToleratedAndTheRestRuns) {
  // Falls between the kill attempt at 30000 and the last inquiry at 30030, so the child is gone by
  // then although no signal reached it.
  fake.exits_after = 30010ms;  // ends just after the failed kill
  fake.signal_error = IoError::from_errno(EPERM);
  run();
  ASSERT_EQ(fake.signals.size(), 1u);
  std::vector<std::string> debug;
  for (const auto& l : log.lines()) {
    if (l.level == Level::Debug) debug.push_back(l.message);
  }
  ASSERT_EQ(debug.size(), 1u);
  // Searching backwards from position 0 makes this a prefix test. The source line number that
  // follows is left out, so edits to the source do not break it.
  EXPECT_EQ(debug[0].rfind("Os(1): Operation not permitted, rezir::common::hwcodec:"
                           "libs/rezir/src/common/hwcodec.cpp:",
                           0),
            0u)
      << debug[0];
  EXPECT_EQ(outcome(), std::vector<std::string>{"Check hwcodec config, exit with: exit status: 0"});
}

TEST_F(ProbeRunTest, ChildCollectedElsewhereIsNeverSignalled) {
  // ECHILD: its pid may already belong to another process.
  fake.exits_after = std::nullopt;
  // The numbers count try_wait calls from 0: call 0 finds the child running, call 1 fails and ends
  // the polling, and call 2 is the inquiry after the pause.
  fake.try_wait_errors = {{1, IoError::from_errno(ECHILD)}, {2, IoError::from_errno(ECHILD)}};
  run();
  EXPECT_EQ(fake.try_waits, 3);
  // If ECHILD counted as still running, polling would go on to 30000 ms and the kill would follow.
  EXPECT_TRUE(fake.signals.empty());
  EXPECT_EQ(fake.sleeps, sleeps_of(2, 30ms));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, Level::Error);
  EXPECT_EQ(log.lines()[0].message,
            "Check hwcodec config, error attempting to wait: No child processes");
}

TEST_F(ProbeRunTest, OtherFailedInquiriesCountAsStillRunning) {
  fake.exits_after = 4500ms;
  // Unlike ECHILD, EINVAL does not end the polling. The child ends at 4500, the poll at 5000 is
  // call 4 and fails, and the one at 6000 gets the status.
  fake.try_wait_errors = {{0, IoError::from_errno(EINVAL)}, {4, IoError::from_errno(EINVAL)}};
  run();
  EXPECT_EQ(fake.try_waits, 6);  // the fifth poll failed, the sixth collects
  EXPECT_TRUE(fake.signals.empty());
  EXPECT_EQ(outcome(), std::vector<std::string>{"Check hwcodec config, exit with: exit status: 0"});
}

TEST_F(ProbeRunTest, FailedFinalInquiryIsLoggedAndNotWaitedFor) {
  fake.exits_after = std::nullopt;
  // Calls 0 to 29 are the polls, so call 30 is the inquiry after the kill. The blocking wait is
  // kept for a child reported as still running, and an error there ends the run instead.
  fake.try_wait_errors = {{30, IoError::from_errno(EINVAL)}};
  run();
  EXPECT_EQ(fake.waits, 0);
  EXPECT_EQ(outcome(), std::vector<std::string>{
                           "Check hwcodec config, error attempting to wait: Invalid argument"});
}

TEST_F(ProbeRunTest, NoExecutableOrNoChildEndsSilently) {
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> exe;
    std::optional<IoError> spawn_error;
    size_t spawns;
  };
  // The filename() of a path is empty when it ends in a slash, as it is for the root, so these
  // rows stop before any spawn. The last row does try, and the fake records the attempt although
  // it fails.
  const Case kCases[] = {
      {"no executable path", std::nullopt, std::nullopt, 0},
      {"path without a file name", "/opt/quorvane/", std::nullopt, 0},
      {"root", "/", std::nullopt, 0},
      {"child cannot be started", "/opt/quorvane/service", IoError::from_errno(EACCES), 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake = FakeProcessControl{};
    fake.exe = c.exe;
    fake.spawn_error = c.spawn_error;
    quorvane::testing::LogCapture capture;
    run();
    EXPECT_EQ(fake.spawns.size(), c.spawns);
    // Without a child there is nothing to poll, so the run ends before its first sleep.
    EXPECT_TRUE(fake.sleeps.empty());
    EXPECT_TRUE(capture.lines().empty());
  }
}

// ---- start ----

class ProbeStartTest : public ::testing::Test {
 protected:
  // The callbacks read the members below when they are called, so a test can change option or
  // refuse_thread after it has built the check.
  HwCodecCheck::Env env() {
    HwCodecCheck::Env e;
    e.get_option = [this](std::string_view key) {
      EXPECT_EQ(key, "enable-hwcodec");
      return option;
    };
    e.is_set_by_ipc = [this] { return set_by_ipc; };
    e.processes = &fake;
    e.sleep = [this](ms d) { fake.sleep(d); };
    e.start_thread = [this](std::function<void()> body) {
      // Counted before the refusal, so threads is the number of attempts, refused ones included.
      ++threads;
      // The same kind of exception that std::thread throws when the system has no thread to give.
      if (refuse_thread) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      // Runs on the caller's thread, so the probe is finished when start_hwcodec_check() returns.
      body();
    };
    return e;
  }

  std::string option;
  bool set_by_ipc = false;
  bool refuse_thread = false;
  int threads = 0;
  FakeProcessControl fake;
};

TEST_F(ProbeStartTest, OptionAndIpcRecordDecide) {
  struct Case {
    const char* name;
    std::string option;
    bool set_by_ipc;
    int threads;
  };
  // The option is compared with the exact text N, so every other value tried leaves the check on;
  // the IPC record stops it whatever the default option is.
  const Case kCases[] = {
      {"option N switches it off", "N", false, 0},
      {"lower-case n does not", "n", false, 1},
      {"No does not", "No", false, 1},
      {"empty option", "", false, 1},
      {"Y", "Y", false, 1},
      {"record set over IPC", "", true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    option = c.option;
    set_by_ipc = c.set_by_ipc;
    threads = 0;
    fake = FakeProcessControl{};
    fake.exits_after = 0ms;
    // A new instance for each case, since one that has launched would refuse the next.
    HwCodecCheck check(env());
    check.start_hwcodec_check();
    EXPECT_EQ(threads, c.threads);
    EXPECT_EQ(fake.spawns.size(), static_cast<size_t>(c.threads));
  }
}

TEST_F(ProbeStartTest, AtMostOneProbePerInstance) {
  fake.exits_after = 0ms;
  HwCodecCheck check(env());
  check.start_hwcodec_check();  // runs to its end here
  // The first probe is already over, so it is a lasting mark on the instance that holds this call
  // back, not a probe still running.
  check.start_hwcodec_check();
  check.start_hwcodec_check();
  EXPECT_EQ(threads, 1);
  EXPECT_EQ(fake.spawns.size(), 1u);
}

TEST_F(ProbeStartTest, SwitchedOffChecksDoNotUseUpTheLaunch) {
  fake.exits_after = 0ms;
  HwCodecCheck check(env());
  // The option is read on each call. If the launch were marked as used before this test of the
  // option, the second call would start nothing.
  option = "N";
  check.start_hwcodec_check();
  option = "";
  check.start_hwcodec_check();
  EXPECT_EQ(threads, 1);
}

TEST_F(ProbeStartTest, RefusedThreadIsLoggedAndCountsAsTheCheck) {
  refuse_thread = true;
  quorvane::testing::LogCapture log;
  HwCodecCheck check(env());
  check.start_hwcodec_check();
  // A thread could be had from here on, but the refused attempt used up the launch, so threads
  // stays at 1.
  refuse_thread = false;
  check.start_hwcodec_check();
  EXPECT_EQ(threads, 1);
  EXPECT_TRUE(fake.spawns.empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, Level::Error);
  // Stops at the colon because the wording of the system error after it depends on the platform.
  EXPECT_TRUE(log.contains("Failed to start the hwcodec check thread: "));
}

TEST_F(ProbeStartTest, ConcurrentChecksStartOneThread) {
  std::atomic<int> started{0};
  HwCodecCheck::Env e = env();
  // Drops the body and counts in an atomic: if several callers did get through, the plain threads
  // counter and the shared fake would be a data race.
  e.start_thread = [&](std::function<void()>) { ++started; };
  HwCodecCheck check(std::move(e));
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { check.start_hwcodec_check(); });
  // All callers have to be done before the count is read, or a late second start would be missed.
  for (auto& t : callers) t.join();
  EXPECT_EQ(started.load(), 1);
}

// ---- real children, scaled timings ----

// The Linux process interface with a stand-in script as "our own executable".
class StandInExecutable : public zel_common::platform::ProcessControl {
 public:
  explicit StandInExecutable(std::filesystem::path script) : script_(std::move(script)) {}
  tl::expected<pid_t, IoError> spawn(const std::filesystem::path& p,
                                     const std::vector<std::string>& a) override {
    return real_->spawn(p, a);
  }
  tl::expected<std::optional<ExitStatus>, IoError> try_wait(pid_t pid) override {
    return real_->try_wait(pid);
  }
  tl::expected<ExitStatus, IoError> wait(pid_t pid) override { return real_->wait(pid); }
  tl::expected<void, IoError> signal(pid_t pid, int sig) override {
    return real_->signal(pid, sig);
  }
  // The one call that is not passed on; it makes the check spawn the script where it would
  // otherwise spawn the running test binary.
  std::optional<std::filesystem::path> executable_path() const override { return script_; }

 private:
  std::filesystem::path script_;
  std::unique_ptr<ProcessControl> real_ = zel_common::platform::make_linux_process_control();
};

// Collects the log lines of another thread.
class ThreadLog {
 public:
  ThreadLog()
      : capture_([this](const zel_common::log::Record& r) {
          // The callback runs on whichever thread logs, so lines_ is touched under the lock.
          std::lock_guard lock(mutex_);
          lines_.emplace_back(r.message);
          cv_.notify_all();
        }) {}
  // The condition is tested before the first wait, so a line logged earlier counts too. Returns
  // false when the limit passes without a match.
  bool wait_for(std::string_view text, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  // Declared last, so it starts capturing after the members its callback uses exist and stops
  // before they are destroyed.
  zel_common::log::ScopedCapture capture_;
};

class StandInChildTest : public ::testing::Test {
 protected:
  // Each call overwrites the same file, so a test has one script at a time. The execute bit is
  // required because the file is started directly through its first line.
  std::filesystem::path script(const std::string& body) {
    const auto path = dir.path() / "quorvane-stand-in";
    quorvane::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  HwCodecCheck::Env env(zel_common::platform::ProcessControl& processes) {
    // Sleeping and thread start stay those of the system; just the processes and the timings are
    // replaced.
    HwCodecCheck::Env e = HwCodecCheck::system_env([](std::string_view) { return std::string(); },
                                                   [] { return false; });
    e.processes = &processes;
    // Up to 20 polls 100 ms apart and then a 200 ms pause, so a child that hangs is killed after
    // about two seconds.
    e.timings = ProbeTimings{20, 100ms, 200ms};  // room for a loaded machine
    return e;
  }

  quorvane::testing::TempDir dir;
};

TEST_F(StandInChildTest, EndingsOfARealChild) {
  struct Case {
    const char* name;
    std::string body;
    const char* line;
  };
  // In the last row exec replaces the shell with sleep, so the kill hits sleep itself; otherwise
  // the shell would die and leave sleep running for a minute. The 0.25 s child is due at about the
  // third poll.
  const Case kCases[] = {
      {"exits at once", "exit 0", "Check hwcodec config, exit with: exit status: 0"},
      {"exits late but in time", "sleep 0.25\nexit 3", "Check hwcodec config, exit with: exit status: 3"},
      {"never exits", "exec sleep 60", "Check hwcodec config, exit with: signal: 9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StandInExecutable processes(script(c.body));
    quorvane::testing::LogCapture log;
    HwCodecCheck(env(processes)).run_hwcodec_check_process();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].message, c.line);
  }
}

TEST_F(StandInChildTest, StartedOnADetachedThreadWithTheOneArgument) {
  const auto args_file = dir.path() / "args";
  // The script writes each argument followed by a bar, so a second argument, even an empty one,
  // would show as a second bar.
  StandInExecutable processes(script("printf '%s|' \"$@\" > '" + args_file.string() + "'"));
  // In place before the start, so that no line of the detached thread is missed.
  ThreadLog log;
  // Outlives the detached thread: the test waits for its last line.
  auto check = std::make_unique<HwCodecCheck>(env(processes));
  check->start_hwcodec_check();
  // This line is logged once the child has been collected, so the script has finished writing its
  // file when it is read below.
  ASSERT_TRUE(log.wait_for("Check hwcodec config, exit with: exit status: 0"));
  EXPECT_EQ(quorvane::testing::read_file(args_file), "--check-hwcodec-config|");
}

}  // namespace
}  // namespace rezir::common::hwcodec
