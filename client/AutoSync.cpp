// AutoSync: the worker's loop — wait for a change, let changes gather, back
// off, run requests while there is news — and the detached callback threads.
//
// Whether a request moved anything is told by the push-pull component's
// marks (every datatype's state and check point) taken before and after it.
#include "client/AutoSync.h"

#include <tesslet/Config.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace tesslet {

namespace {

using Log = Logger<AutoSync>;
using Lock = std::unique_lock<std::recursive_mutex>;

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs an application callback unless automatic sync closed first.
template <typename Callback, typename Param>
void runCallback(const Callback& callback, const Param& param,
                 const std::shared_ptr<std::atomic<bool>>& closed, const char* which) {
  if (closed->load()) return;
  try {
    callback(param);
  } catch (const std::exception& e) {
    Log::error("the {}-sync callback threw: {}", which, e.what());
  } catch (...) {
    Log::error("the {}-sync callback threw", which);
  }
}

}  // namespace

AutoSync::AutoSync(PushPull& pushPull, AutoSyncOption option, std::chrono::milliseconds backOffUnit)
    : pushPull_(pushPull),
      backOffUnit_(backOffUnit),
      option_(std::move(option)),
      gateClosed_(std::make_shared<std::atomic<bool>>(false)) {}

AutoSync::~AutoSync() {
  close();
}

void AutoSync::start() {
  Lock lock(mutex_);
  // A running worker is never joined here: it ends only when closed.
  if (closed_ || running_) return;
  running_ = true;
  try {
    worker_.reset([this] { run(); });
  } catch (const std::system_error& e) {
    running_ = false;
    Log::error("[{}] cannot start the worker: {}", pushPull_.getClientNum(), e.what());
  }
}

void AutoSync::notify() {
  {
    Lock lock(mutex_);
    changed_ = true;
    written_ = true;
  }
  changeSignal_.notify_all();
}

void AutoSync::serviceReachable() {
  {
    Lock lock(mutex_);
    if (closed_) return;
    reachable_ = true;
  }
  changeSignal_.notify_all();
}

void AutoSync::setOption(AutoSyncOption option) {
  Lock lock(mutex_);
  std::swap(option_, option);  // the old one goes after the lock is released
}

void AutoSync::close() {
  std::shared_ptr<Pending> pending;
  {
    Lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    gateClosed_->store(true);
    pending = pending_;
  }
  if (pending) {
    std::lock_guard<std::mutex> hold(pending->mutex);
    pending->abandoned = true;
    pending->signal.notify_all();
  }
  changeSignal_.notify_all();
  delaySignal_.notify_all();
  worker_.join();
}

int AutoSync::getBackOff() const {
  Lock lock(mutex_);
  return backOff_;
}

void AutoSync::run() {
  while (waitForChange() && accumulate()) {
    for (;;) {
      if (!backOff()) break;
      if (!pushPull_.hasUpdate()) {
        Log::debug("[{}] stops because there is no change", pushPull_.getClientNum());
        break;
      }
      if (!syncOnce()) break;
    }
    Lock lock(mutex_);
    if (closed_) break;
  }
  Lock lock(mutex_);
  running_ = false;
}

bool AutoSync::waitForChange() {
  // Asked before the lock: a change notified meanwhile is in changed_.
  const bool news = pushPull_.hasUpdate();
  Lock lock(mutex_);
  failureCount_ = 0;
  changeSignal_.wait(lock, [&] { return closed_ || news || changed_; });
  if (closed_) return false;
  changed_ = false;
  return true;
}

bool AutoSync::accumulate() {
  Lock lock(mutex_);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(option_.getAccumulationDelay());
  delaySignal_.wait_until(lock, deadline, [&] { return closed_; });
  return !closed_;
}

bool AutoSync::backOff() {
  Lock lock(mutex_);
  if (backOff_ > 0) {
    const int clientNum = pushPull_.getClientNum();
    Log::debug("[{}] waits {} seconds", clientNum, backOff_);
    const auto full = std::chrono::steady_clock::now() + backOff_ * backOffUnit_;
    // A local change or a sign of the service brings the attempt forward,
    // never sooner than one unit after the last one; after an answer that
    // moved nothing, a local change ends the wait at once.
    const auto until = [&] {
      if (outcome_ == Outcome::STILL && written_) return std::chrono::steady_clock::time_point();
      if (written_ || reachable_) return std::min(full, lastAttempt_ + backOffUnit_);
      return full;
    };
    while (!closed_) {
      const auto deadline = until();
      if (std::chrono::steady_clock::now() >= deadline) break;
      changeSignal_.wait_until(lock, deadline);
    }
    if (reachable_ && !closed_) {
      Log::debug("[{}] the service is reachable: the back-off starts again", clientNum);
      backOff_ = 0;
      failureCount_ = 0;
    }
    Log::debug("[{}] exits cond var", clientNum);
  }
  if (closed_) {
    Log::debug("[{}] stops because it's closing", pushPull_.getClientNum());
    return false;
  }
  return true;
}

bool AutoSync::syncOnce() {
  const int clientNum = pushPull_.getClientNum();
  Log::debug("[{}] is working", clientNum);
  {
    Lock lock(mutex_);
    if (closed_) return false;
    // The request takes in every change made so far, and its result is
    // newer news of the service than any sign before it.
    changed_ = false;
    written_ = false;
    reachable_ = false;
    startCallback(true, SyncResult::OK, 0);
  }
  const PushPull::SyncMark before = pushPull_.mark();
  const long long started = nowMs();
  const auto pending = std::make_shared<Pending>();
  {
    Lock lock(mutex_);
    if (closed_) return false;
    pending_ = pending;
  }
  const std::shared_future<SyncResult> future =
      pushPull_.syncWithOutcome([pending](const PushPull::Outcome& outcome) {
        std::lock_guard<std::mutex> hold(pending->mutex);
        pending->result = outcome.result;
        pending->split = outcome.split;
        pending->done = true;
        pending->signal.notify_all();
      });
  SyncResult result = SyncResult::SYNC_FAILED;
  bool split = false;
  if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    // Refused at once (closed, or no thread): the callback may never run.
    result = future.get();
  } else {
    std::unique_lock<std::mutex> hold(pending->mutex);
    pending->signal.wait(hold, [&] { return pending->done || pending->abandoned; });
    if (!pending->done) return false;  // closed meanwhile
    result = pending->result;
    split = pending->split;
  }
  {
    Lock lock(mutex_);
    pending_.reset();
    lastAttempt_ = std::chrono::steady_clock::now();
  }
  const long long elapsed = nowMs() - started;
  // Marked before the lock: reading a datatype under it would invert the
  // order with a notify that comes while that datatype's lock is held. A
  // split request left its rest for the next one, which goes at once.
  const bool moved = split || pushPull_.mark() != before;

  Lock lock(mutex_);
  if (closed_) return false;
  startCallback(false, result, elapsed);
  if (result != SyncResult::OK) {
    ++failureCount_;
    Log::debug("[{}] failed {} times", clientNum, failureCount_);
    outcome_ = Outcome::FAILED;
    grow();
  } else if (!moved) {
    Log::debug("[{}] succeeded, but no datatype moved", clientNum);
    outcome_ = Outcome::STILL;
    grow();
  } else {
    failureCount_ = 0;
    backOff_ = 0;
    outcome_ = Outcome::MOVED;
    Log::debug("[{}] succeeded", clientNum);
  }
  return true;
}

void AutoSync::grow() {
  const long long ceiling = Config::getMaxBackOffDelay();
  backOff_ =
      backOff_ == 0 ? 1 : static_cast<int>(std::min(static_cast<long long>(backOff_) * 3, ceiling));
}

void AutoSync::startCallback(bool pre, SyncResult result, long long elapsedMs) {
  try {
    if (pre) {
      PreSyncCallback callback = option_.getPreSyncCallback();
      if (!callback) return;
      std::thread([callback = std::move(callback), closed = gateClosed_] {
        runCallback(callback, PreSyncParam(), closed, "pre");
      }).detach();
    } else {
      PostSyncCallback callback = option_.getPostSyncCallback();
      if (!callback) return;
      std::thread([callback = std::move(callback), closed = gateClosed_, result, elapsedMs] {
        runCallback(callback, PostSyncParam(result, elapsedMs), closed, "post");
      }).detach();
    }
  } catch (const std::system_error& e) {
    Log::error("[{}] cannot start the {}-sync callback: {}", pushPull_.getClientNum(),
               pre ? "pre" : "post", e.what());
  }
}

}  // namespace tesslet
