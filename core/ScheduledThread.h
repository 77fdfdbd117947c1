// util::ScheduledThread: a periodic task on a thread of its own, such as the
// push channel's pinger. run() starts the thread once; the task runs first
// after firstDelayMs and then every intervalMs (fixed rate on the steady
// clock; a late tick does not bring on a burst of catch-up ticks).
//
// stop() and the destructor end it: a tick in progress finishes first, and
// no tick starts afterwards. Called from another thread they wait for the
// thread to end; called from the task itself (the tick drops the last handle
// to its own ScheduledThread, say) they cannot wait for themselves, so they
// detach and the thread ends on its own as soon as the task returns. The task
// runs without the object's mutex held, so it may call stop() or destroy the
// object. An exception that escapes the task ends the thread quietly.
//
// Thread-safe: run, stop and the destructor may be called from any thread.
// Whatever the task captures must stay valid until stop() or the destructor
// has returned. Not copyable.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tesslet::util {

class ScheduledThread {
 public:
  ScheduledThread();
  ~ScheduledThread();
  ScheduledThread(const ScheduledThread&) = delete;
  ScheduledThread& operator=(const ScheduledThread&) = delete;

  // Starts the thread unless it is running or the object was stopped;
  // false then. Negative delays count as 0. Throws std::system_error if no
  // thread can be started (nothing runs then).
  bool run(std::function<void()> task, int firstDelayMs, int intervalMs);

  // Ends the thread for good, as described above. Later run() calls do nothing.
  void stop();

  bool isRunning() const;

 private:
  // What the thread itself uses, so that it never touches the object, which
  // its own task may destroy.
  struct State {
    std::mutex mutex;              // guards the fields below
    std::condition_variable wake;  // stop requested, or the loop has ended
    bool running = false;
    bool stopped = false;
    std::thread::id thread;  // the running thread, while running
  };

  static void loop(const std::shared_ptr<State>& state, std::function<void()> task,
                   int firstDelayMs, int intervalMs);

  std::shared_ptr<State> state_;
  std::mutex threadMutex_;  // guards thread_; never held while waiting on state_->mutex
  std::thread thread_;
};

}  // namespace tesslet::util
