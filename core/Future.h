// util::Future: a one-shot boolean result that can be re-armed. A WebSocket
// keeps the outcome of its current open in one: the network thread sets it,
// openAndWait waits on it.
//
// set() stores the value unless one is already stored; a second set has no
// effect. reset() replaces the pair with a fresh unset one and gives whoever
// still waits on the previous future false, so a waiter never sees a broken
// promise; the destructor does the same for the last pair.
//
// Thread-safe: an internal mutex serialises set, reset and get. The shared
// futures handed out stay valid after the Future is gone. Not copyable.
#pragma once

#include <future>
#include <mutex>

namespace tesslet::util {

class Future {
 public:
  Future() { arm(); }
  ~Future() { settle(false); }
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;

  void set(bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    settle(value);
  }

  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    settle(false);
    arm();
  }

  // The future of the current pair.
  std::shared_future<bool> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return future_;
  }

 private:
  void arm() {
    promise_ = std::promise<bool>();
    future_ = promise_.get_future().share();
    isSet_ = false;
  }

  void settle(bool value) {
    if (isSet_) return;
    isSet_ = true;
    promise_.set_value(value);
  }

  mutable std::mutex mutex_;  // guards the fields below
  std::promise<bool> promise_;
  std::shared_future<bool> future_;
  bool isSet_ = false;  // promise_ holds a value
};

}  // namespace tesslet::util
