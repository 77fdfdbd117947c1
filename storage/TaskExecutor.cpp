// TaskExecutor: the worker loop, submission and shutdown.
//
// The worker takes the front task under the mutex and runs it with the mutex
// released, so submitters queue their tasks without waiting for the running
// one; order is still strictly first in, first out and one task at a time.
// The queue is always drained before the running flag is looked at, so every
// task queued before destruction runs.
#include "storage/TaskExecutor.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>

#include "core/Logger.h"

namespace tesslet {

TESSLET_LOGGER_NAME(TaskExecutor, "TaskExecutor");

struct TaskExecutor::State {
  struct Entry {
    std::function<void()> task;
    std::promise<bool> done;  // fires when the task returned (true) or threw (false)
  };

  explicit State(const std::string& executorName) : name(executorName) {}

  const std::string name;
  mutable std::mutex mutex;
  std::condition_variable wakeup;
  std::deque<std::unique_ptr<Entry>> queue;  // guarded by mutex
  bool running = true;                       // guarded by mutex
  bool ended = false;                        // the worker has left its loop; guarded by mutex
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
      std::unique_ptr<State::Entry> entry = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      const bool returned = runGuarded(state->name, entry->task);
      // Release what the task captured before its submitter goes on.
      entry->task = nullptr;
      entry->done.set_value(returned);
      entry.reset();
      lock.lock();
      continue;
    }
    if (!state->running) break;
    state->wakeup.wait(lock);
  }
  state->ended = true;
}

bool TaskExecutor::sync(std::function<void()> task) {
  if (!task) return true;
  // Waiting for our own worker would never end.
  if (isWorkerThread()) return runGuarded(state_->name, task);

  auto entry = std::make_unique<State::Entry>();
  entry->task = std::move(task);
  std::future<bool> done = entry->done.get_future();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->ended) {
      Logger<TaskExecutor>::error("Task on '{}' refused: the worker has ended", state_->name);
      return false;
    }
    state_->queue.push_back(std::move(entry));
    state_->wakeup.notify_all();
  }
  return done.get();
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
