// PushRelay: makes the test sync service tell the other clients of a
// workspace, over its push endpoint, of every datatype a push-pull request
// appended operations to, as the real service does: a ServerPushOnly with
// the datatype's UUID and the number of operations the service now holds
// goes to every attached connection of the workspace but the writer's.
//
// While it lives the relay is the service's append observer (the service has
// one); the service must run its push endpoint and outlive the relay. The
// relay is called on the request's front-end thread, before the reply leaves;
// a call under way when the relay goes still finishes (it shares its count).
#pragma once

#include <atomic>
#include <memory>

namespace tesslet_sync_service {

class SyncService;

class PushRelay {
 public:
  explicit PushRelay(SyncService& service);
  // Stops relaying (clears the append observer).
  ~PushRelay();
  PushRelay(const PushRelay&) = delete;
  PushRelay& operator=(const PushRelay&) = delete;

  // How many pushes went out so far (one per append and connection reached).
  int pushesSent() const;

 private:
  SyncService& service_;
  std::shared_ptr<std::atomic<int>> sent_;  // shared with the observer
};

}  // namespace tesslet_sync_service
