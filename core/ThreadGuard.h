// util::ThreadGuard: owns one restartable thread, such as a client's open
// callback thread or the automatic-sync worker. reset() waits for the held
// thread to end before it starts the next one, so at most one runs at a time;
// the destructor waits too.
//
// A guard reset or destroyed from its own held thread (the thread's last act
// drops the object that owns the guard, say) cannot wait for itself: it
// detaches that thread instead, which then finishes on its own; a new thread
// started by such a reset may run alongside the end of the old one.
//
// No lock: one owner drives the guard. Not copyable.
#pragma once

#include <functional>
#include <thread>

namespace tesslet::util {

class ThreadGuard {
 public:
  ThreadGuard() = default;
  ~ThreadGuard();
  ThreadGuard(const ThreadGuard&) = delete;
  ThreadGuard& operator=(const ThreadGuard&) = delete;

  // Ends the held thread as above, then starts one that runs fn. Throws
  // std::system_error if no thread can be started (nothing is held then).
  void reset(std::function<void()> fn);
  // Ends the held thread as above and holds none (a closing owner's wait).
  void join() { release(); }

 private:
  // Joins the held thread, or detaches it when called from that thread.
  void release();

  std::thread thread_;
};

}  // namespace tesslet::util
