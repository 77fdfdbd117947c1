// CallbackManager: the events (update, state change, error) collected while
// one sync reply unit is applied to a datatype, run afterwards in order on a
// thread of their own so that the applying thread never waits for the
// application.
//
// Each event holds its callback object and its parameter by shared handle;
// parameters are made when the event is added (under the datatype's lock),
// the callbacks run later without any lock. A callback that throws is caught
// and logged on the event thread; the remaining events still run.
//
// One manager per applied unit, used by one thread. The process-wide count
// of event threads still running (waitUntilIdle) lets callers such as
// tests wait for every event to have run.
#pragma once

#include <tesslet/Datatype.h>
#include <tesslet/DatatypeCallbacks.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "engine/ExtendedState.h"

namespace tesslet {

class CallbackManager {
 public:
  CallbackManager() = default;
  CallbackManager(const CallbackManager&) = delete;
  CallbackManager& operator=(const CallbackManager&) = delete;

  void addUpdateEvent(const std::shared_ptr<BaseUpdateCallback>& callback,
                      const std::shared_ptr<BaseUpdateParam>& param);
  // The parameter is made at once with the state mapped to DatatypeState;
  // nothing is added without a callback or a shared handle of the datatype.
  void addStateChangeEvent(const std::shared_ptr<BaseStateChangeCallback>& callback,
                           Datatype* datatype, ExtendedState state, DatatypeResult result);
  void addErrorEvent(const std::shared_ptr<BaseErrorCallback>& callback, Datatype* datatype,
                     Datatype::ErrorCode code);

  bool empty() const { return events_.empty(); }
  std::size_t size() const { return events_.size(); }
  void clear() { events_.clear(); }

  // Moves the events to a new detached thread that runs them in order.
  // Without events nothing starts. If no thread can be started, the events
  // are dropped with an error line.
  void invokeCallback();

  // Waits until no event thread started by any manager is running; false on
  // time-out.
  static bool waitUntilIdle(std::chrono::milliseconds timeout);

 private:
  std::vector<std::function<void()>> events_;
};

}  // namespace tesslet
