// AutoSync: keeps a registered client in step with the service without the
// application calling sync. One worker thread sleeps until a datatype
// reports a local change (notify, through the datatype manager) or the
// push-pull component already has news, lets further changes gather for
// the option's accumulation delay, then runs push-pull requests one after
// another while there is news, backing off after failures. Around each
// request the option's pre- and post-sync callbacks run on threads of their
// own.
//
// Back-off: after a failed request the next one waits 1 unit, then 3, 9, ...
// times the unit, up to Config::getMaxBackOffDelay() units; the unit is a
// second (a test may pass a shorter one). Only a request that moved
// something resets it, and it survives the worker's return to waiting for a
// change. Local changes do not cut a failure's back-off short, so a stream
// of writes to a refusing service costs one request per back-off step, not
// one per write. A request that the service answered but that moved no
// datatype's state or check point (an error the datatype only hears of, a
// pushed check point the service never reaches) backs off the same way, but
// a local change ends that wait: the service works, the news it cannot
// give just does not count.
//
// Callbacks never start once close() has set closed; one already running
// may still finish. An exception from one is caught and logged.
//
// Lifetimes: the PushPull must outlive this object; close() (also run by
// the destructor) waits for the worker, which stops waiting for the request
// under way at once: the request finishes on its own thread (the push-pull
// component's close waits for it). So close() may come from that very
// request's thread, from the failure callback of its exchange, say.
//
// Threads and locks: notify may come from any thread, also while the caller
// holds a datatype's lock. The lock guards changed, closed, the option and
// the back-off, and is a leaf: nothing else is locked while it is held, and
// the worker calls the push-pull component without it. start, setOption
// and close come from the client's thread. Log lines go to "AutoSync" at
// debug level and begin with the client number.
#pragma once

#include <tesslet/AutoSyncOption.h>
#include <tesslet/SyncResult.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "client/PushPull.h"
#include "core/Logger.h"
#include "core/ThreadGuard.h"

namespace tesslet {

class AutoSync {
 public:
  // Closed false, no back-off, no worker yet.
  AutoSync(PushPull& pushPull, AutoSyncOption option,
           std::chrono::milliseconds backOffUnit = std::chrono::seconds(1));
  ~AutoSync();
  AutoSync(const AutoSync&) = delete;
  AutoSync& operator=(const AutoSync&) = delete;

  // Starts the worker, unless closed or already running.
  void start();
  // A local change: wakes the worker waiting for one.
  void notify();
  // The worker reads the new delay and callbacks at their next use.
  void setOption(AutoSyncOption option);
  // Ends the worker for good and waits for it; later calls do nothing.
  void close();

  // Back-off units before the next request (0: none); for tests.
  int getBackOff() const;

 private:
  // The request the worker waits for: set by the request's callback, or
  // given up by close(). Shared with the callback, which may outlive this.
  struct Pending {
    std::mutex mutex;  // guards the three below
    std::condition_variable signal;
    bool done = false;
    bool abandoned = false;
    SyncResult result = SyncResult::SYNC_FAILED;
  };

  // What the last request left behind: the back-off it set and whether a
  // local change may end that wait.
  enum class Outcome { MOVED, STILL, FAILED };

  void run();
  // Steps of the worker; false when it must end (closed).
  bool waitForChange();
  bool accumulate();
  bool backOff();
  // One request with its callbacks; false when closed meanwhile.
  bool syncOnce();
  void grow();
  void startCallback(bool pre, SyncResult result, long long elapsedMs);

  PushPull& pushPull_;
  const std::chrono::milliseconds backOffUnit_;
  int failureCount_ = 0;  // consecutive failed requests; logged only
  bool changed_ = false;  // a change was notified since the worker last looked
  bool closed_ = false;
  bool running_ = false;  // a worker was started and has not ended
  int backOff_ = 0;       // units to wait before the next request
  Outcome outcome_ = Outcome::MOVED;
  AutoSyncOption option_;
  std::shared_ptr<Pending> pending_;  // the request under way, if any
  // Seen by callback threads, which may outlive this object.
  std::shared_ptr<std::atomic<bool>> gateClosed_;
  mutable std::recursive_mutex mutex_;        // guards the fields from changed_ to pending_
  std::condition_variable_any changeSignal_;  // notify and close
  std::condition_variable_any delaySignal_;   // close
  util::ThreadGuard worker_;
};

TESSLET_LOGGER_NAME(AutoSync, "AutoSync");

}  // namespace tesslet
