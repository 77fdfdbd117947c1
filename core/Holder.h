// util::Holder<T>: an object with a clean-up that runs just before the object
// is destroyed. A static Holder gives process-wide state (the client
// registry) a last action at process exit, taken while the object still
// exists.
//
// The clean-up takes no arguments and must not throw (it runs in the
// destructor). No lock: one owner drives the holder. Not copyable.
#pragma once

#include <functional>
#include <utility>

namespace tesslet::util {

template <typename T>
class Holder {
 public:
  Holder(T object, std::function<void()> cleanUp)
      : object_(std::move(object)), cleanUp_(std::move(cleanUp)) {}
  // Runs the clean-up, then destroys the object.
  ~Holder() {
    if (cleanUp_) cleanUp_();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  T& get() { return object_; }
  const T& get() const { return object_; }
  T& operator*() { return object_; }
  const T& operator*() const { return object_; }
  T* operator->() { return &object_; }
  const T* operator->() const { return &object_; }

 private:
  T object_;  // destroyed after the clean-up has run
  std::function<void()> cleanUp_;
};

}  // namespace tesslet::util
