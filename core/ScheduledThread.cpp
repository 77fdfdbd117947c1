// util::ScheduledThread: the tick loop and the two ways of ending it. The
// loop waits on the state's condition variable until the next deadline or a
// stop, and runs the task with the mutex released, so that stop() from
// another thread never waits for the mutex of a tick in progress while
// holding what the tick needs, and the task may end its own thread.
#include "core/ScheduledThread.h"

#include <chrono>
#include <utility>

namespace tesslet::util {

ScheduledThread::ScheduledThread() : state_(std::make_shared<State>()) {}

ScheduledThread::~ScheduledThread() {
  stop();
}

bool ScheduledThread::run(std::function<void()> task, int firstDelayMs, int intervalMs) {
  std::lock_guard<std::mutex> threadLock(threadMutex_);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->running || state_->stopped) return false;
    state_->running = true;
  }
  // A thread that ended through an exception has left its loop; joining it
  // is quick.
  if (thread_.joinable()) thread_.join();
  try {
    // The new thread waits for the state's mutex, so it sees its own id set.
    std::lock_guard<std::mutex> lock(state_->mutex);
    thread_ =
        std::thread(&ScheduledThread::loop, state_, std::move(task), firstDelayMs, intervalMs);
    state_->thread = thread_.get_id();
  } catch (...) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->running = false;
    throw;
  }
  return true;
}

void ScheduledThread::stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopped = true;
  }
  state_->wake.notify_all();

  std::thread thread;
  {
    std::lock_guard<std::mutex> threadLock(threadMutex_);
    thread = std::move(thread_);
  }
  const auto self = std::this_thread::get_id();
  if (thread.joinable()) {
    if (thread.get_id() == self) {
      thread.detach();  // stopped from its own task: it ends when the task returns
    } else {
      thread.join();
    }
    return;
  }
  // Another caller is joining the thread, or none ran: wait for the loop to
  // end unless this is the loop's own thread.
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->thread == self) return;
  state_->wake.wait(lock, [this] { return !state_->running; });
}

bool ScheduledThread::isRunning() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->running;
}

void ScheduledThread::loop(const std::shared_ptr<State>& state, std::function<void()> task,
                           int firstDelayMs, int intervalMs) {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(intervalMs > 0 ? intervalMs : 0);
  auto next = Clock::now() + std::chrono::milliseconds(firstDelayMs > 0 ? firstDelayMs : 0);

  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->wake.wait_until(lock, next, [&] { return state->stopped; })) {
    lock.unlock();
    bool failed = false;
    try {
      task();
    } catch (...) {
      failed = true;  // ends the thread quietly
    }
    lock.lock();
    if (failed) break;
    next += interval;
    const auto now = Clock::now();
    if (next < now) next = now + interval;  // late: skip the missed ticks
  }
  // The task's captures go before anyone learns that the loop has ended, and
  // without the mutex: one of them may own this very ScheduledThread.
  lock.unlock();
  task = nullptr;
  lock.lock();
  state->running = false;
  state->thread = std::thread::id();
  lock.unlock();
  state->wake.notify_all();
}

}  // namespace tesslet::util
