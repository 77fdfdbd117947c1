// util::ThreadGuard: one thread at a time, the next starting only after the
// previous returned; the destructor waits; and a guard reset or destroyed
// from its own thread detaches instead of ending the process.
#include "core/ThreadGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace tesslet::util {
namespace {

constexpr auto kTimeout = std::chrono::seconds(10);

TEST(ThreadGuardTest, ResetRunsTheNextOnlyAfterThePreviousReturned) {
  std::mutex mutex;
  std::vector<int> events;
  auto record = [&](int event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> firstStarted;
  ThreadGuard guard;
  guard.reset([&] {
    record(1);
    firstStarted.set_value();
    ASSERT_EQ(released.wait_for(kTimeout), std::future_status::ready);
    record(2);
  });
  ASSERT_EQ(firstStarted.get_future().wait_for(kTimeout), std::future_status::ready);
  // The second reset has to wait for the first thread, so let it go from
  // another thread while this one is blocked in reset.
  std::thread releaser([&] { release.set_value(); });
  guard.reset([&] { record(3); });
  releaser.join();
  guard.reset([] {});  // joins the second
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(events, (std::vector<int>{1, 2, 3}));
}

TEST(ThreadGuardTest, DestructorWaitsForTheThread) {
  std::atomic<bool> done{false};
  std::promise<void> started;
  {
    ThreadGuard guard;
    guard.reset([&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done = true;
    });
    ASSERT_EQ(started.get_future().wait_for(kTimeout), std::future_status::ready);
  }
  EXPECT_TRUE(done);
}

TEST(ThreadGuardTest, ResetFromItsOwnThreadDetaches) {
  ThreadGuard guard;
  std::promise<void> secondRan;
  guard.reset([&] { guard.reset([&] { secondRan.set_value(); }); });
  ASSERT_EQ(secondRan.get_future().wait_for(kTimeout), std::future_status::ready);
  // The destructor joins the second thread; the first was detached.
}

TEST(ThreadGuardTest, DestroyedFromItsOwnThreadDetaches) {
  auto slot = std::make_shared<std::unique_ptr<ThreadGuard>>(std::make_unique<ThreadGuard>());
  ThreadGuard* guard = slot->get();
  std::promise<void> handedOver;
  std::shared_future<void> ready = handedOver.get_future().share();
  std::promise<void> destroyed;
  guard->reset([&destroyed, ready, slot] {
    ASSERT_EQ(ready.wait_for(kTimeout), std::future_status::ready);
    slot->reset();  // the guard's destructor runs on its own thread
    destroyed.set_value();
  });
  handedOver.set_value();
  ASSERT_EQ(destroyed.get_future().wait_for(kTimeout), std::future_status::ready);
}

}  // namespace
}  // namespace tesslet::util
