// LoopbackService: the service model behind one mutex, and the request,
// deliver and sync steps of a replica around it.
#include "LoopbackService.h"

#include "engine/OperationQueuePack.h"

namespace tesslet_test {

using namespace tesslet;
using Pack = OperationQueuePack;
using Lock = std::lock_guard<std::mutex>;

std::vector<char> LoopbackService::handle(int clientNum, const std::vector<char>& request) {
  Lock lock(mutex_);
  std::vector<std::vector<char>> replies = model_.pushPull(kWorkspace, clientNum, request);
  model_.takeAppendEvents();  // nobody to tell in-process
  return std::move(replies.front());
}

std::optional<std::vector<char>> LoopbackService::request(DatatypeImpl& impl) {
  std::shared_ptr<Pack> unit = impl.createOperationQueuePack();
  if (!unit) return std::nullopt;
  return unit->pack();
}

bool LoopbackService::deliver(DatatypeImpl& impl, const std::vector<char>& reply) {
  Pack unit = Pack::unpack(reply);
  return impl.applyPushPullReply(unit);
}

std::optional<bool> LoopbackService::sync(DatatypeImpl& impl) {
  // The push channel would have told the replica of news at the service.
  std::optional<std::vector<char>> push;
  {
    Lock lock(mutex_);
    if (const std::optional<std::string> key = model_.keyOf(kWorkspace, impl.getUuid())) {
      push = model_.serverPushUnit(kWorkspace, *key);
    }
  }
  if (push) impl.applyServerPushOnly(Pack::unpack(*push).getCheckPoint());
  std::optional<std::vector<char>> unit = request(impl);
  if (!unit) return std::nullopt;
  return deliver(impl, handle(impl.getClientNum(), *unit));
}

void LoopbackService::injectError(const std::string& key, int code, std::uint8_t extraFlags,
                                  bool withSnapshot) {
  Lock lock(mutex_);
  model_.injectError(kWorkspace, key, code, extraFlags, withSnapshot);
}

void LoopbackService::setSnapshotReplies(bool on) {
  Lock lock(mutex_);
  model_.setSnapshotReplies(kWorkspace, on);
}

void LoopbackService::setEpoch(const std::string& key, short epoch) {
  Lock lock(mutex_);
  model_.setEpoch(kWorkspace, key, epoch);
}

void LoopbackService::deleteAtService(const std::string& key) {
  Lock lock(mutex_);
  model_.deleteDatatype(kWorkspace, key);
}

std::vector<char> LoopbackService::pushUnit(const std::string& key) {
  Lock lock(mutex_);
  return model_.serverPushUnit(kWorkspace, key);
}

std::vector<char> LoopbackService::snapshotReply(int clientNum, const std::string& key) {
  Lock lock(mutex_);
  return model_.snapshotReply(kWorkspace, clientNum, key);
}

std::size_t LoopbackService::operationCount(const std::string& key) {
  Lock lock(mutex_);
  return model_.operationCount(kWorkspace, key);
}

bool LoopbackService::exists(const std::string& key) {
  Lock lock(mutex_);
  return model_.holds(kWorkspace, key);
}

}  // namespace tesslet_test
