// CallbackManager: building the events and running them on their thread.
#include "engine/CallbackManager.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/Logger.h"
#include "engine/DatatypeStateMapping.h"

namespace tesslet {

// Collects callback calls as closures and later runs them in order on a detached thread. The add
// functions fill events_, and invokeCallback() hands the whole batch over. A process-wide counter,
// raised before a thread starts and lowered when it finishes, is what waitUntilIdle() watches.
TESSLET_LOGGER_NAME(CallbackManager, "Datatype");

namespace {

using Log = Logger<CallbackManager>;

// Counts the event threads still running.
struct EventThreads {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

EventThreads& eventThreads() {
  // Never destroyed: a detached event thread may end during process exit.
  static EventThreads* threads = new EventThreads();
  return *threads;
}

void runGuarded(const std::function<void()>& event) {
  try {
    // An exception that escaped a thread's function would end the process through std::terminate.
    event();
  } catch (const std::exception& e) {
    Log::error("a datatype callback raised an exception: {}", e.what());
  } catch (...) {
    Log::error("a datatype callback raised an unknown exception");
  }
}

}  // namespace

void CallbackManager::addUpdateEvent(const std::shared_ptr<BaseUpdateCallback>& callback,
                                     const std::shared_ptr<BaseUpdateParam>& param) {
  if (!callback) return;
  // The closure copies both shared handles, so callback and parameter stay alive until the event
  // has run, even if the datatype's callback is replaced meanwhile.
  events_.emplace_back([callback, param] { callback->invoke(param); });
}

void CallbackManager::addStateChangeEvent(const std::shared_ptr<BaseStateChangeCallback>& callback,
                                          Datatype* datatype, ExtendedState state,
                                          DatatypeResult result) {
  if (!callback || datatype == nullptr) return;
  // The raw pointer is turned into an owning handle; lock() yields null when no shared_ptr owns
  // the datatype any more, and the event is skipped.
  std::shared_ptr<Datatype> shared = datatype->weak_from_this().lock();
  if (!shared) return;
  std::shared_ptr<BaseStateChangeParam> param =
      callback->createParam(shared, toDatatypeState(state), result);
  events_.emplace_back([callback, param] { callback->invoke(param); });
}

void CallbackManager::addErrorEvent(const std::shared_ptr<BaseErrorCallback>& callback,
                                    Datatype* datatype, Datatype::ErrorCode code) {
  if (!callback || datatype == nullptr) return;
  std::shared_ptr<Datatype> shared = datatype->weak_from_this().lock();
  if (!shared) return;
  std::shared_ptr<BaseErrorParam> param = callback->createParam(shared, code);
  events_.emplace_back([callback, param] { callback->invoke(param); });
}

void CallbackManager::invokeCallback() {
  if (events_.empty()) return;
  std::vector<std::function<void()>> events;
  // The swap leaves events_ empty, so a second call without new events starts no thread.
  events.swap(events_);
  EventThreads& threads = eventThreads();
  {
    std::lock_guard<std::mutex> lock(threads.mutex);
    // Counted before the thread exists, so a waitUntilIdle() right after this call cannot see zero
    // while the batch is still pending.
    ++threads.running;
  }
  try {
    // Order holds within this batch only; batches from separate calls run on separate threads and
    // may overlap.
    std::thread([events = std::move(events)]() mutable {
      for (const auto& event : events) runGuarded(event);
      events.clear();  // parameters and callbacks go before the thread counts as done
      EventThreads& done = eventThreads();
      std::lock_guard<std::mutex> lock(done.mutex);
      --done.running;
      done.idle.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    Log::error("datatype events are dropped: no thread could be started: {}", e.what());
    std::lock_guard<std::mutex> lock(threads.mutex);
    // Takes back the count raised above; otherwise waitUntilIdle() would time out from then on.
    --threads.running;
    threads.idle.notify_all();
  }
}

bool CallbackManager::waitUntilIdle(std::chrono::milliseconds timeout) {
  EventThreads& threads = eventThreads();
  std::unique_lock<std::mutex> lock(threads.mutex);
  // The predicate is tested first, so with nothing running this returns true without waiting.
  return threads.idle.wait_for(lock, timeout, [&] { return threads.running == 0; });
}

}  // namespace tesslet
