// util::CallbackHolder<F>: holds an application callback (F a callable
// wrapper such as std::function, empty at first) and runs it on a thread of
// its own, so the caller never waits for the application. The client's error
// callback is kept this way.
//
// setCallback and the copy that invoke takes are serialised by the holder's
// lock; the callback runs on its own detached thread without the lock, so it
// may call setCallback or invoke itself, and it may run concurrently with
// anything else, a later invocation included. Whatever it captures must stay
// valid until it returns. An exception it throws is logged under
// "CallbackHolder" and goes no further: on a detached thread it would end the
// process. Not copyable.
#pragma once

#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "core/Logger.h"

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
    std::thread(&CallbackHolder::run<Args...>, std::move(callback), std::move(args)...).detach();
  }

 private:
  template <typename... Args>
  static void run(F callback, Args... args) {
    try {
      callback(std::move(args)...);
    } catch (const std::exception& e) {
      logger::error(kLoggerName, "an application callback threw: {}", e.what());
    } catch (...) {
      logger::error(kLoggerName, "an application callback threw");
    }
  }

  static constexpr const char* kLoggerName = "CallbackHolder";

  std::mutex mutex_;  // guards callback_
  F callback_;
};

}  // namespace tesslet::util
