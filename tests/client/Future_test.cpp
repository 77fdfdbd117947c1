// util::Future: one value per pair, and a waiter on a replaced or destroyed
// pair gets false instead of a broken promise.
#include "core/Future.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tesslet::util {
namespace {

constexpr auto kTimeout = std::chrono::seconds(10);

TEST(FutureTest, FirstSetWins) {
  Future future;
  const std::shared_future<bool> result = future.get();
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  future.set(true);
  future.set(false);
  ASSERT_EQ(result.wait_for(kTimeout), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(future.get().get());
}

TEST(FutureTest, ResetGivesAnEarlierWaiterFalseAndArmsANewPair) {
  Future future;
  const std::shared_future<bool> first = future.get();
  std::thread waiter([first] { EXPECT_FALSE(first.get()); });  // get() would throw if broken
  future.reset();
  waiter.join();
  const std::shared_future<bool> second = future.get();
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  future.set(true);
  EXPECT_TRUE(second.get());
  // A value set before the reset stays with the old pair.
  future.reset();
  EXPECT_TRUE(second.get());
  EXPECT_EQ(future.get().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST(FutureTest, DestructionGivesAWaiterFalse) {
  std::shared_future<bool> result;
  {
    Future future;
    result = future.get();
  }
  ASSERT_EQ(result.wait_for(kTimeout), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace tesslet::util
