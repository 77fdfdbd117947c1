// TaskExecutor: order and exactly-once execution under many submitters,
// exceptions that never kill the worker, tasks that submit to their own
// executor, and destruction while tasks are still queued.
#include "storage/TaskExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace tesslet {
namespace {

// Spins (yielding) until `done` holds or five seconds have passed.
template <typename Predicate>
bool waitFor(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(TaskExecutorTest, EveryTaskRunsOnceInEachSubmittersOrder) {
  TaskExecutor executor("order");
  constexpr int kThreads = 8;
  constexpr int kTasks = 1000;
  std::vector<std::pair<int, int>> log;  // touched only by tasks
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        EXPECT_TRUE(executor.sync([&log, t, i] { log.emplace_back(t, i); }));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  ASSERT_EQ(log.size(), static_cast<std::size_t>(kThreads * kTasks));
  std::vector<int> next(kThreads, 0);
  for (const auto& [thread, index] : log) {
    EXPECT_EQ(index, next[thread]) << "thread " << thread;
    next[thread] = index + 1;
  }
}

TEST(TaskExecutorTest, ThrowingTaskReportsFalseAndTheWorkerGoesOn) {
  TaskExecutor executor("throws");
  int ran = 0;
  EXPECT_FALSE(executor.sync([] { throw std::runtime_error("task failure"); }));
  EXPECT_FALSE(executor.sync([] { throw 42; }));
  EXPECT_TRUE(executor.sync([&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

TEST(TaskExecutorTest, TasksRunOnTheWorkerAndMaySubmitToIt) {
  TaskExecutor executor("reentrant");
  EXPECT_FALSE(executor.isWorkerThread());
  bool onWorker = false;
  bool innerRan = false;
  EXPECT_TRUE(executor.sync([&] {
    onWorker = executor.isWorkerThread();
    // Would wait for itself forever if it were queued.
    EXPECT_TRUE(executor.sync([&] { innerRan = true; }));
  }));
  EXPECT_TRUE(onWorker);
  EXPECT_TRUE(innerRan);
}

TEST(TaskExecutorTest, DestructionRunsEveryQueuedTask) {
  auto executor = std::make_unique<TaskExecutor>("drain");
  TaskExecutor* raw = executor.get();
  std::atomic<bool> started{false};
  std::atomic<int> ran{0};

  // The first task holds the worker until destruction has begun.
  std::thread first([&] {
    raw->sync([&] {
      started = true;
      EXPECT_TRUE(waitFor([&] { return !raw->isRunning(); }));
    });
  });
  ASSERT_TRUE(waitFor([&] { return started.load(); }));
  constexpr int kQueued = 5;
  std::vector<std::thread> submitters;
  for (int i = 0; i < kQueued; ++i) {
    submitters.emplace_back([&] { EXPECT_TRUE(raw->sync([&] { ++ran; })); });
  }
  ASSERT_TRUE(waitFor([&] { return raw->pendingTasks() == kQueued; }));

  executor.reset();  // returns once the worker has drained the queue
  EXPECT_EQ(ran.load(), kQueued);
  first.join();
  for (auto& thread : submitters) thread.join();
}

// The last owner may be a task's own capture: the executor then ends on its
// own worker without joining itself.
TEST(TaskExecutorTest, DestroyedFromItsOwnTask) {
  auto executor = std::make_shared<TaskExecutor>("self");
  std::weak_ptr<TaskExecutor> watch = executor;
  std::atomic<bool> destroyed{false};
  std::thread owner([&, held = std::move(executor)]() mutable {
    TaskExecutor* raw = held.get();
    raw->sync([&, last = std::move(held)]() mutable {
      last.reset();
      destroyed = true;
    });
  });
  owner.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tesslet
