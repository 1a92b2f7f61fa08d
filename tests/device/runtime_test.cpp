/*
 * Checks that a Runtime gives out one operation permit at a time: a second request gets a busy
 * error until the permit held is destroyed. The adb path leads nowhere, so neither creating a
 * runtime nor taking a permit depends on adb.
 */
#include "device/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <thread>

#include "support/temp_dir.hpp"

namespace zorv {
namespace {

TEST(OperationPermit, TwoThreadsRaceAndExactlyOneWins) {
  test::TempDir dir;
  auto rt = Runtime::new_("/nonexistent/adb", dir.path());
  EXPECT_EQ(rt->timeout(), std::chrono::seconds(20));
  EXPECT_EQ(rt->backups_dir(), dir.path() / "backups");
  // Creating the runtime only works out this path; the directory is not made yet.
  EXPECT_FALSE(std::filesystem::exists(rt->backups_dir()));

  for (int round = 0; round < 50; ++round) {
    std::latch start(2);
    // Both results live until the round ends. The winner's permit is thus still held when the
    // slower thread asks, and is released before the next round, which would otherwise have no
    // winner.
    std::optional<Result<OperationPermit>> a, b;
    // The latch lets neither thread go on until both have arrived, so the two requests come as
    // close together as possible.
    std::thread ta([&] { start.arrive_and_wait(); a.emplace(rt->acquire_operation()); });
    std::thread tb([&] { start.arrive_and_wait(); b.emplace(rt->acquire_operation()); });
    ta.join();
    tb.join();
    ASSERT_NE(a->has_value(), b->has_value());
    const auto& loser = a->has_value() ? *b : *a;
    EXPECT_EQ(loser.error(), AppError::new_("busy", "validation", "设备操作或更新安装正在进行，请完成后重试", true));
  }
}

TEST(OperationPermit, MovedPermitStaysHeldUntilItsOwnerDropsIt) {
  test::TempDir dir;
  auto rt = Runtime::new_("/nonexistent/adb", dir.path(), {.adb_timeout = std::chrono::milliseconds(100)});
  EXPECT_EQ(rt->timeout(), std::chrono::milliseconds(100));
  std::optional<OperationPermit> owner;
  {
    auto permit = rt->acquire_operation();
    ASSERT_TRUE(permit.has_value());
    owner.emplace(std::move(*permit));
  }  // the moved-from token goes out of scope here
  // The moved-from permit has been destroyed by now, and the operation is still held: its
  // destructor released nothing.
  EXPECT_FALSE(rt->acquire_operation().has_value());
  owner.reset();
  EXPECT_TRUE(rt->acquire_operation().has_value());  // released again at the end of this statement
  EXPECT_TRUE(rt->acquire_operation().has_value());
}

}  // namespace
}  // namespace zorv
