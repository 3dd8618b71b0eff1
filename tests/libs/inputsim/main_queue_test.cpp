/*
 * A producer thread queues closures that the test thread drains, to show that dispatching only
 * queues and wakes, and that work added during a drain runs in the same drain, on the draining
 * thread.
 */
#include "libs/inputsim/src/platform/main_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace inputsim::platform {
namespace {

TEST(MainQueue, RunsInOrderOnTheDrainingThreadIncludingWorkQueuedMeanwhile) {
  MainQueue queue;
  int wakes = 0;
  queue.set_waker([&] { ++wakes; });
  std::string ran;
  std::thread::id ran_on;
  std::thread producer([&] {
    queue.dispatch_async([&] {
      ran += "a";
      ran_on = std::this_thread::get_id();
      queue.dispatch_async([&] { ran += "c"; });
    });
    // Joins the queue before the drain starts, so b runs ahead of c, which is added at the tail
    // only once the first closure runs.
    queue.dispatch_async([&] { ran += "b"; });
  });
  producer.join();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(queue.pending(), 2u);
  EXPECT_EQ(ran, "");  // nothing runs before the drain

  EXPECT_EQ(queue.drain(), 3u);
  EXPECT_EQ(ran, "abc");
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(queue.drain(), 0u);
}

}  // namespace
}  // namespace inputsim::platform
