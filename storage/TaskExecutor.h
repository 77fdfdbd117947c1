// TaskExecutor: one worker thread with a first-in, first-out task queue.
//
// sync() queues a task and blocks until the worker has run it, so tasks from
// any number of threads run one after another in the order they were queued.
// An exception thrown by a task is caught on the worker, logged, and
// reported to its submitter as false; the worker never dies of it.
//
// Destruction stops the worker after it has run every task still queued.
// A task that calls sync() on its own executor runs at once on the worker
// instead of waiting for itself. The worker's state is shared with the
// thread, so even an executor destroyed from one of its own tasks stays
// sound (the worker finishes the queue and ends on its own).
//
// Thread-safe: sync() may be called from any thread. The constructor
// throws std::system_error when the worker cannot be started.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tesslet {

class TaskExecutor {
 public:
  explicit TaskExecutor(const std::string& name);
  ~TaskExecutor();
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;

  // Runs `task` on the worker and waits: true when it returned, false when
  // it threw (or the worker had already ended).
  bool sync(std::function<void()> task);

  // True when called on this executor's worker thread.
  bool isWorkerThread() const { return std::this_thread::get_id() == workerId_; }
  // Tasks queued and not yet started (for tests and diagnostics).
  std::size_t pendingTasks() const;
  // False once destruction has begun.
  bool isRunning() const;

 private:
  struct State;
  static void runWorker(const std::shared_ptr<State>& state);
  static bool runGuarded(const std::string& name, std::function<void()>& task);

  std::shared_ptr<State> state_;
  std::thread worker_;
  std::thread::id workerId_;
};

}  // namespace tesslet
