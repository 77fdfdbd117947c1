// util::ScheduledThread: ticks at the first delay and then at the interval;
// stopping waits for a tick in progress without deadlocking on it; a tick
// may stop or destroy its own ScheduledThread; an exception ends the thread.
#include "core/ScheduledThread.h"

#include <gtest/gtest.h>

#include "support/Eventually.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tesslet::util {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tesslet_test::eventually;
constexpr auto kTimeout = std::chrono::seconds(10);

TEST(ScheduledThreadTest, TicksAfterTheFirstDelayThenAtTheInterval) {
  std::mutex mutex;
  std::vector<Clock::time_point> ticks;
  ScheduledThread thread;
  const auto start = Clock::now();
  ASSERT_TRUE(thread.run(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ticks.push_back(Clock::now());
      },
      300, 100));
  EXPECT_FALSE(thread.run([] {}, 0, 0)) << "a second run must not start another thread";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return ticks.size() >= 4;
  }));
  thread.stop();
  std::lock_guard<std::mutex> lock(mutex);
  const std::size_t count = ticks.size();
  EXPECT_GE(ticks[0] - start, milliseconds(290));
  // Fixed rate: three intervals take at least about three times 100 ms.
  EXPECT_GE(ticks[3] - ticks[0], milliseconds(290));
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(ticks.size(), count) << "no tick after stop";
  EXPECT_FALSE(thread.run([] {}, 0, 0)) << "a stopped thread does not run again";
}

TEST(ScheduledThreadTest, DestructorWaitsForATickInProgress) {
  std::promise<void> tickStarted;
  std::promise<void> releaseTick;
  std::shared_future<void> released = releaseTick.get_future().share();
  std::atomic<int> ticks{0};
  std::atomic<bool> tickDone{false};
  auto thread = std::make_unique<ScheduledThread>();
  thread->run(
      [&] {
        if (ticks++ == 0) {
          tickStarted.set_value();
          released.wait();
          std::this_thread::sleep_for(milliseconds(50));
          tickDone = true;
        }
      },
      0, 10);
  ASSERT_EQ(tickStarted.get_future().wait_for(kTimeout), std::future_status::ready);
  // Destroy it while the tick runs, then let the tick go.
  std::future<void> destroyed = std::async(std::launch::async, [&] { thread.reset(); });
  std::this_thread::sleep_for(milliseconds(50));
  releaseTick.set_value();
  ASSERT_EQ(destroyed.wait_for(kTimeout), std::future_status::ready) << "stop deadlocked";
  EXPECT_TRUE(tickDone) << "the destructor returned before the tick finished";
  EXPECT_EQ(ticks.load(), 1);
}

TEST(ScheduledThreadTest, ATickMayStopOrDestroyItsOwnThread) {
  // Stop from the tick: that tick finishes, no other follows.
  {
    std::atomic<int> ticks{0};
    ScheduledThread thread;
    thread.run(
        [&] {
          ++ticks;
          thread.stop();
        },
        0, 1);
    ASSERT_TRUE(eventually([&] { return !thread.isRunning(); }));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(ticks.load(), 1);
  }
  // Destroy from the tick: the last handle goes on the thread itself.
  {
    auto slot =
        std::make_shared<std::shared_ptr<ScheduledThread>>(std::make_shared<ScheduledThread>());
    std::promise<void> destroyed;
    std::atomic<int> ticks{0};
    std::weak_ptr<ScheduledThread> watch = *slot;
    (*slot)->run(
        [slot, &destroyed, &ticks] {
          if (ticks++ > 0) return;
          slot->reset();
          destroyed.set_value();
        },
        0, 1);
    ASSERT_EQ(destroyed.get_future().wait_for(kTimeout), std::future_status::ready);
    EXPECT_TRUE(watch.expired());
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(ticks.load(), 1);
  }
}

TEST(ScheduledThreadTest, AnExceptionEndsTheThreadAndItMayRunAgain) {
  std::atomic<int> ticks{0};
  ScheduledThread thread;
  thread.run(
      [&] {
        ++ticks;
        throw std::runtime_error("tick failed");
      },
      0, 1);
  ASSERT_TRUE(eventually([&] { return ticks > 0 && !thread.isRunning(); }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(ticks.load(), 1);

  std::promise<void> ranAgain;
  ASSERT_TRUE(thread.run(
      [&] {
        ranAgain.set_value();
        thread.stop();
      },
      0, 1000));
  EXPECT_EQ(ranAgain.get_future().wait_for(kTimeout), std::future_status::ready);
}

}  // namespace
}  // namespace tesslet::util
