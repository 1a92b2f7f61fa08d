// A task with a deadline: a worker that takes it in time runs it, and one
// still queued at its deadline is replaced by its expiry, then and only then.
#include "platform/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WorkerPool, ATaskQueuedPastItsDeadlineGivesWayToItsExpiry) {
  WorkerPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocking;
  pool.post([&blocking, released] {
    blocking.set_value();
    released.wait();
  });
  blocking.get_future().wait();

  // The one thread is busy: the timed task waits until its deadline passes.
  std::atomic<int> ran{0};
  std::promise<Clock::time_point> expired;
  const auto deadline = Clock::now() + 200ms;
  pool.post([&ran] { ++ran; }, deadline, [&expired] { expired.set_value(Clock::now()); });
  auto expiry = expired.get_future();
  ASSERT_EQ(expiry.wait_for(30s), std::future_status::ready) << "the expiry never ran";
  EXPECT_GE(expiry.get(), deadline);

  // Once the thread is free, a task taken in time runs and its expiry never does.
  release.set_value();
  std::atomic<int> late{0};
  std::promise<void> done;
  pool.post([&done] { done.set_value(); }, Clock::now() + 30s, [&late] { ++late; });
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  pool.join();
  EXPECT_EQ(ran.load(), 0) << "a task ran after its expiry answered for it";
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace zorv::platform
