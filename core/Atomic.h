// util::Atomic<T>: one value of any copyable type behind its own mutex, for
// handles that one thread replaces while others read them (the datatype
// manager's automatic-sync handle, a push-pull component's authentication).
//
// A reader gets a copy and uses it after the mutex is released, so nothing
// runs under the lock but the copy itself; the value a set replaces is
// destroyed after the mutex is released too, so a handle whose last owner
// was the slot may run a destructor that takes other locks. The mutex is
// taken alone: hold no expectation about the lock order around it. Safe
// from any thread. Not copyable.
#pragma once

#include <mutex>
#include <utility>

namespace tesslet::util {

template <typename T>
class Atomic {
 public:
  Atomic() = default;
  explicit Atomic(T value) : value_(std::move(value)) {}
  Atomic(const Atomic&) = delete;
  Atomic& operator=(const Atomic&) = delete;

  void set(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::swap(value_, value);
    }
    // `value` now holds the replaced one; it goes here, without the lock.
  }

  T get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;  // guards value_
  T value_{};
};

}  // namespace tesslet::util
