// TaskExecutor: the worker loop, submission and shutdown.
//
// The worker takes the front task under the mutex and runs it with the mutex
// released, so submitters queue their tasks without waiting for the running
// one; order is still strictly first in, first out and one task at a time.
// The queue is always drained before the running flag is looked at, so every
// task queued before destruction runs.
//
// A submitter waits for its own task, so the task's entry lives on the
// submitter's stack and the queue holds pointers to it: queueing allocates
// nothing. Writes usually come in streams and each takes tens of
// microseconds, so both sides look for a while before they sleep: the
// worker for the next task after it finished one, the submitter for its
// task's result. Only a side that really went to sleep is signalled, so a
// steady stream of tasks passes without a system call per task.
#include "storage/TaskExecutor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "core/Logger.h"

namespace tesslet {

TESSLET_LOGGER_NAME(TaskExecutor, "TaskExecutor");

namespace {

// How long a side looks before it sleeps.
constexpr auto kWorkerLinger = std::chrono::microseconds(200);
constexpr auto kSubmitterLinger = std::chrono::microseconds(200);

// Calls ready() until it answers true or `linger` has passed, yielding in
// between; its last answer.
template <typename Ready>
bool lookFor(std::chrono::microseconds linger, Ready ready) {
  const auto end = std::chrono::steady_clock::now() + linger;
  for (;;) {
    if (ready()) return true;
    std::this_thread::yield();
    if (std::chrono::steady_clock::now() >= end) return ready();
  }
}

}  // namespace

struct TaskExecutor::State {
  struct Entry {
    std::function<void()> task;
    std::atomic<int> outcome{kPending};  // set by the worker, read by the submitter
    bool submitterAsleep = false;        // guarded by mutex
  };
  static constexpr int kPending = 0;
  static constexpr int kReturned = 1;
  static constexpr int kThrew = 2;

  explicit State(const std::string& executorName) : name(executorName) {}

  const std::string name;
  mutable std::mutex mutex;
  std::condition_variable wakeup;    // the worker, for a task or for shutdown
  std::condition_variable finished;  // submitters, for their task's outcome
  std::deque<Entry*> queue;          // guarded by mutex
  std::atomic<std::size_t> queued{0};  // queue.size(), readable without the mutex
  bool workerAsleep = false;           // guarded by mutex
  bool running = true;                 // guarded by mutex
  bool ended = false;  // the worker has left its loop; guarded by mutex
};

TaskExecutor::TaskExecutor(const std::string& name) : state_(std::make_shared<State>(name)) {
  worker_ = std::thread(&TaskExecutor::runWorker, state_);
  workerId_ = worker_.get_id();
}

TaskExecutor::~TaskExecutor() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->running = false;
    state_->wakeup.notify_all();
  }
  if (!worker_.joinable()) return;
  if (isWorkerThread()) {
    // Destroyed by one of its own tasks: the worker holds the state and ends
    // by itself once the queue is empty.
    worker_.detach();
  } else {
    worker_.join();
  }
}

bool TaskExecutor::runGuarded(const std::string& name, std::function<void()>& task) {
  try {
    task();
    return true;
  } catch (const std::exception& e) {
    Logger<TaskExecutor>::error("Task on '{}' failed with an exception: {}", name, e.what());
  } catch (...) {
    Logger<TaskExecutor>::error("Task on '{}' failed with an exception", name);
  }
  return false;
}

void TaskExecutor::runWorker(const std::shared_ptr<State>& state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    if (!state->queue.empty()) {
      State::Entry* entry = state->queue.front();
      state->queue.pop_front();
      state->queued.store(state->queue.size());
      lock.unlock();
      const bool returned = runGuarded(state->name, entry->task);
      // Release what the task captured before its submitter goes on.
      entry->task = nullptr;
      lock.lock();
      // Under the mutex: the submitter either sees the outcome before it
      // sleeps or is asleep and signalled. After this, entry may be gone.
      const bool asleep = entry->submitterAsleep;
      entry->outcome.store(returned ? State::kReturned : State::kThrew);
      if (asleep) state->finished.notify_all();
      continue;
    }
    if (!state->running) break;
    lock.unlock();
    const bool more = lookFor(kWorkerLinger, [&] { return state->queued.load() > 0; });
    lock.lock();
    if (more || !state->queue.empty() || !state->running) continue;
    state->workerAsleep = true;
    state->wakeup.wait(lock);
    state->workerAsleep = false;
  }
  state->ended = true;
}

bool TaskExecutor::sync(std::function<void()> task) {
  if (!task) return true;
  // Waiting for our own worker would never end.
  if (isWorkerThread()) return runGuarded(state_->name, task);

  // The executor may be destroyed as soon as the task has run (its worker
  // drains the queue first): from here on only the shared state is used.
  const std::shared_ptr<State> state = state_;
  State::Entry entry;
  entry.task = std::move(task);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->ended) {
      Logger<TaskExecutor>::error("Task on '{}' refused: the worker has ended", state->name);
      return false;
    }
    state->queue.push_back(&entry);
    state->queued.store(state->queue.size());
    if (state->workerAsleep) state->wakeup.notify_all();
  }
  lookFor(kSubmitterLinger, [&] { return entry.outcome.load() != State::kPending; });
  std::unique_lock<std::mutex> lock(state->mutex);
  if (entry.outcome.load() == State::kPending) {
    entry.submitterAsleep = true;
    state->finished.wait(lock, [&] { return entry.outcome.load() != State::kPending; });
  }
  return entry.outcome.load() == State::kReturned;
}

std::size_t TaskExecutor::pendingTasks() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->queue.size();
}

bool TaskExecutor::isRunning() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->running;
}

}  // namespace tesslet
