// The configuration is built on a thread of its own whose stack is the size
// asked for, whatever the main thread's.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <thread>

#include "platform/thread_with_stack.hpp"

namespace zorv {
namespace {

TEST(StartupThread, RunsTheWorkOnAThreadWithTheStackAskedForAndWaitsForIt) {
  const std::size_t asked = 8u * 1024u * 1024u;
  std::size_t stack = 0;
  std::thread::id ran_on;
  bool ended = false;
  const auto ran = platform::run_on_thread_with_stack(asked, [&]() {
    ran_on = std::this_thread::get_id();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
    pthread_attr_destroy(&attr);
    ended = true;
  });
  ASSERT_TRUE(ran) << ran.error();
  // The call returned once the work had ended (the join orders its writes).
  EXPECT_TRUE(ended);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_GE(stack, asked);
  EXPECT_LT(stack, 2 * asked);
}

}  // namespace
}  // namespace zorv
