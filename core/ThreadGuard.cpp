// util::ThreadGuard: join the previous thread, or detach it when the guard is
// driven from that very thread (joining oneself would throw, and in a
// destructor terminate the process). A new thread waits until its handle is
// stored, so that it can recognise itself.
#include "core/ThreadGuard.h"

#include <future>
#include <utility>

namespace tesslet::util {

ThreadGuard::~ThreadGuard() {
  release();
}

void ThreadGuard::reset(std::function<void()> fn) {
  release();
  // fn may drive this guard itself (reset or destroy it), so it must not
  // start before its handle is stored here.
  std::promise<void> stored;
  std::future<void> ready = stored.get_future();
  thread_ = std::thread([fn = std::move(fn), ready = std::move(ready)]() mutable {
    ready.wait();
    fn();
  });
  stored.set_value();
}

void ThreadGuard::release() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace tesslet::util
