// PushRelay: an append observer that pushes to the writer's peers.
#include "PushRelay.h"

#include "PushEndpoint.h"
#include "SyncService.h"

namespace tesslet_sync_service {

PushRelay::PushRelay(SyncService& service)
    : service_(service), sent_(std::make_shared<std::atomic<int>>(0)) {
  // The lambda copies the service pointer and the shared count instead of holding this, so it
  // never touches the relay itself.
  service_.setAppendObserver([service = &service_, sent = sent_](const AppendEvent& event) {
    // Only the UUID and the lamport value are filled in; type, epoch and sequenceNum go out with
    // PushUnit's defaults.
    PushUnit unit;
    unit.uuid = event.uuid.getBytes();
    unit.lamport = event.checkPoint.getLamport();
    *sent += service->push().pushToOthers(event.workspace, event.clientNum, {unit});
  });
}

PushRelay::~PushRelay() {
  service_.setAppendObserver(nullptr);
}

int PushRelay::pushesSent() const {
  return sent_->load();
}

}  // namespace tesslet_sync_service
