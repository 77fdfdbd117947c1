// util::CallbackHolder<F>: holds an application callback (F a callable
// wrapper such as std::function, empty at first) and runs it on a thread of
// its own, so the caller never waits for the application. The client's error
// callback is kept this way.
//
// setCallback and the copy that invoke takes are serialised by the holder's
// lock; the callback runs on its own detached thread without the lock, so it
// may call setCallback or invoke itself, and it may run concurrently with
// anything else, a later invocation included. Whatever it captures must stay
// valid until it returns. Not copyable.
#pragma once

#include <mutex>
#include <thread>
#include <utility>

namespace tesslet::util {

template <typename F>
class CallbackHolder {
 public:
  CallbackHolder() = default;
  CallbackHolder(const CallbackHolder&) = delete;
  CallbackHolder& operator=(const CallbackHolder&) = delete;

  void setCallback(F callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }

  // Starts a detached thread that calls the current callback with copies of
  // the arguments; does nothing while no callback is set. Throws
  // std::system_error if no thread can be started.
  template <typename... Args>
  void invoke(Args... args) {
    F callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = callback_;
    }
    if (!static_cast<bool>(callback)) return;
    std::thread(std::move(callback), std::move(args)...).detach();
  }

 private:
  std::mutex mutex_;  // guards callback_
  F callback_;
};

}  // namespace tesslet::util
