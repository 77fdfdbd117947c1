// util::FairRecursiveMutex: it excludes, re-enters for its owner, refuses
// try_lock while held or queued, lets its owner step out at any depth and
// come back, and serves waiters in order: a thread that releases and
// re-takes it in a loop cannot keep a waiting thread out.
#include "core/FairRecursiveMutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tesslet::util {
namespace {

TEST(FairRecursiveMutexTest, OwnerReentersAndOthersAreKeptOut) {
  FairRecursiveMutex mutex;
  mutex.lock();
  ASSERT_TRUE(mutex.try_lock());  // re-entry
  mutex.lock();
  EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.try_lock(); }).get());
  mutex.unlock();
  mutex.unlock();
  EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.try_lock(); }).get());
  mutex.unlock();
  auto other = std::async(std::launch::async, [&] {
    if (!mutex.try_lock()) return false;
    mutex.unlock();
    return true;
  });
  EXPECT_TRUE(other.get());
}

// Stepping out at any depth lets another thread in; coming back restores
// the depth, so the owner's own unlocks balance as before.
TEST(FairRecursiveMutexTest, ReleaseAllAndReacquireKeepTheDepth) {
  FairRecursiveMutex mutex;
  mutex.lock();
  mutex.lock();
  mutex.lock();
  EXPECT_TRUE(mutex.heldByThisThread());
  const int depth = mutex.releaseAll();
  EXPECT_EQ(depth, 3);
  EXPECT_FALSE(mutex.heldByThisThread());
  bool other = false;
  std::thread([&] {
    other = mutex.try_lock();
    if (other) mutex.unlock();
  }).join();
  EXPECT_TRUE(other);
  mutex.reacquire(depth);
  EXPECT_TRUE(mutex.heldByThisThread());
  mutex.unlock();
  mutex.unlock();
  EXPECT_TRUE(mutex.heldByThisThread());
  mutex.unlock();
  EXPECT_FALSE(mutex.heldByThisThread());
  std::thread([&] {
    other = mutex.try_lock();
    if (other) mutex.unlock();
  }).join();
  EXPECT_TRUE(other);
}

TEST(FairRecursiveMutexTest, CountsStayExactUnderContention) {
  FairRecursiveMutex mutex;
  long long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard<FairRecursiveMutex> outer(mutex);
        std::lock_guard<FairRecursiveMutex> inner(mutex);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);
}

TEST(FairRecursiveMutexTest, AThreadThatRelocksAtOnceLetsAWaiterIn) {
  FairRecursiveMutex mutex;
  std::atomic<bool> stop{false};
  std::atomic<long long> holds{0};
  std::thread writer([&] {
    while (!stop) {
      std::lock_guard<FairRecursiveMutex> lock(mutex);
      ++holds;
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // held across "I/O"
    }
  });
  while (holds == 0) std::this_thread::yield();
  // Each read waits for at most the hold in progress; with an unfair lock
  // the writer takes it back first and a read waits for many holds.
  int reads = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  long long mostHoldsWaited = 0;
  while (std::chrono::steady_clock::now() < end) {
    const long long before = holds;
    std::lock_guard<FairRecursiveMutex> lock(mutex);
    mostHoldsWaited = std::max(mostHoldsWaited, holds - before);
    ++reads;
  }
  stop = true;
  writer.join();
  EXPECT_GT(reads, 50);
  EXPECT_LE(mostHoldsWaited, 3);
}

}  // namespace
}  // namespace tesslet::util
