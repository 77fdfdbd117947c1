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
// second (a test may pass a shorter one). It survives the worker's return
// to waiting for a change, and is reset by a request that moved something
// or by a sign that the service is reachable again (serviceReachable: the
// push channel opening, a push arriving, a new authentication, the client
// turning Online). A local change during a failure's back-off brings the
// next attempt forward to one unit after the previous attempt ended (at
// once when that is past), and so does a sign. So a refusing service sees
// at most one request per unit, and the application at most one failure
// callback, however fast it writes; a write after the service recovered
// goes within about one unit. A request that the service answered but that
// moved no datatype's state or check point (an error the datatype only
// hears of, a pushed check point the service never reaches) backs off the
// same way, but a local change ends that wait at once: the service works,
// the news it cannot give just does not count. A request that the size cap
// split always counts as moving: the rest follows at once.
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
// holds a datatype's lock; serviceReachable too, also under the client lock
// or on the push channel's threads. The lock guards the worker's flags, the
// option and the back-off, and is a leaf: nothing else is locked while it is
// held, and the worker calls the push-pull component without it. start,
// setOption and close come from the client's thread. Log lines go to
// "AutoSync" at debug level and begin with the client number.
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
  // A local change: wakes the worker waiting for one, and brings an attempt
  // after a failure forward (see above).
  void notify();
  // A sign that the service is reachable again: a back-off wait ends (not
  // sooner than one unit after the previous attempt) and the back-off
  // starts again from nothing. From any thread; takes this object's lock
  // alone.
  void serviceReachable();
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
    std::mutex mutex;  // guards the four below
    std::condition_variable signal;
    bool done = false;
    bool abandoned = false;
    SyncResult result = SyncResult::SYNC_FAILED;
    bool split = false;  // the size cap ended the request's walk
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
  bool written_ = false;    // a change was notified since the last request started
  bool reachable_ = false;  // a sign of the service came since the last request started
  // When the last request's result arrived: the earliest next attempt after
  // a failure is one unit later.
  std::chrono::steady_clock::time_point lastAttempt_;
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
