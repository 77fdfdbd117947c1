// LoopbackService: answering request units as a service would.
#include "LoopbackService.h"

#include <tesslet/Datatype.h>

#include "engine/DatatypeFactory.h"
#include "engine/OperationError.h"
#include "engine/OperationSnapshot.h"

namespace tesslet_test {

using namespace tesslet;
using Pack = OperationQueuePack;
using Lock = std::lock_guard<std::mutex>;

// Plays the service's side of a sync in memory. Each key has an entry with a log of operations,
// the last sequence number taken from each client, and a replica on which the log is replayed. A
// sync packs a replica's request, has handle update the entry and build the reply, and applies
// that reply to the replica. In the check points sent, the first number is the log's size and so a
// position in it. The helpers that take an entry do no locking and rely on the caller holding
// mutex_.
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
  std::optional<CheckPoint> news;
  {
    Lock lock(mutex_);
    for (const auto& [name, entry] : entries_) {
      if (entry.uuid == impl.getUuid() && !entry.deleted) {
        news = CheckPoint(static_cast<long long>(entry.log.size()), 0);
      }
    }
  }
  // The lock has ended by now: the replica is called without it, and handle below takes it again,
  // which would deadlock if it were still held.
  if (news) impl.applyServerPushOnly(*news);
  std::optional<std::vector<char>> unit = request(impl);
  if (!unit) return std::nullopt;
  return deliver(impl, handle(impl.getClientNum(), *unit));
}

void LoopbackService::injectError(const std::string& key, int code, std::uint8_t extraFlags,
                                  bool withSnapshot) {
  Lock lock(mutex_);
  // Replaces an earlier error for this key that no request has used up yet.
  injected_[key] = Injected{code, extraFlags, withSnapshot};
}

void LoopbackService::setSnapshotReplies(bool on) {
  Lock lock(mutex_);
  snapshotReplies_ = on;
}

void LoopbackService::setEpoch(const std::string& key, short epoch) {
  Lock lock(mutex_);
  // Remembered even when the key does not exist yet, because createEntry looks here; an existing
  // entry is changed at once below.
  epochs_[key] = epoch;
  auto it = entries_.find(key);
  if (it != entries_.end()) it->second.epoch = epoch;
}

void LoopbackService::deleteAtService(const std::string& key) {
  Lock lock(mutex_);
  // Removes the log and replica outright, while a client's Delete in handle only marks the entry.
  // An epoch or injected error set for the key stays.
  entries_.erase(key);
}

std::size_t LoopbackService::operationCount(const std::string& key) {
  Lock lock(mutex_);
  auto it = entries_.find(key);
  // An entry marked deleted still reports its log's size here, although exists answers false for
  // it.
  return it == entries_.end() ? 0 : it->second.log.size();
}

bool LoopbackService::exists(const std::string& key) {
  Lock lock(mutex_);
  auto it = entries_.find(key);
  return it != entries_.end() && !it->second.deleted;
}

std::vector<char> LoopbackService::pushUnit(const std::string& key) {
  Lock lock(mutex_);
  // Throws std::out_of_range for a key without an entry, so the key must have been created first.
  const Entry& entry = entries_.at(key);
  return Pack(entry.uuid, key, entry.type, entry.epoch, OperationQueue(),
              CheckPoint(static_cast<long long>(entry.log.size()), 0), entry.typeInfo, 0)
      .pack();
}

std::vector<char> LoopbackService::snapshotReply(int clientNum, const std::string& key) {
  Lock lock(mutex_);
  const Entry& entry = entries_.at(key);
  OperationQueue queue;
  queue.put(snapshotOf(entry, clientNum));
  return Pack(entry.uuid, key, entry.type, entry.epoch, queue,
              CheckPoint(static_cast<long long>(entry.log.size()), lastSeqOf(entry, clientNum)),
              entry.typeInfo, Pack::FLAG_SNAPSHOT)
      .pack();
}

int LoopbackService::lastSeqOf(const Entry& entry, int clientNum) const {
  auto it = entry.lastSeq.find(clientNum);
  // INT_MIN stands for a client not heard from, so its first operation, say number 1, passes the
  // "already held" test in handle.
  return it == entry.lastSeq.end() ? INT_MIN : it->second;
}

LoopbackService::Entry& LoopbackService::createEntry(const Pack& unit) {
  Entry& entry = entries_[unit.getKey()];
  // The slot may still hold an entry marked deleted; resetting it keeps the old log and sequence
  // numbers out of the new datatype.
  entry = Entry();
  entry.key = unit.getKey();
  entry.uuid = unit.getUuid();
  entry.type = unit.getType();
  entry.typeInfo = unit.getTypeInfo();
  auto epoch = epochs_.find(unit.getKey());
  // An epoch given through setEpoch wins over the one in the client's unit.
  entry.epoch = epoch == epochs_.end() ? unit.getEpoch() : epoch->second;
  entry.replica = DatatypeFactory::getInstance().lookup(entry.type, entry.typeInfo)(
      unit.getKey(), &entry.typeInfo);
  entry.replica->getImpl()->close();
  return entry;
}

std::shared_ptr<Operation> LoopbackService::snapshotOf(const Entry& entry, int clientNum) const {
  DatatypeImpl* replica = entry.replica->getImpl();
  long long lamport = 0;
  // The log is in order of arrival, so the highest counter need not be last: 4, 9, 7 gives 9. An
  // empty log gives 0.
  for (const auto& operation : entry.log) lamport = std::max(lamport, operation->getLamport());
  auto snapshot = std::make_shared<OperationSnapshot>(replica->doPackSnapshot(),
                                                      static_cast<long long>(entry.log.size()),
                                                      replica->getAcl().pack());
  // The service's own client number (0): the snapshot is nobody's operation,
  // so the receiver does not take it for one of its own.
  snapshot->setOperationId(OperationId(entry.epoch, lamport, 0, lastSeqOf(entry, clientNum)));
  return snapshot;
}

Pack LoopbackService::errorReply(const Pack& request, const Entry* entry, int clientNum, int code,
                                 std::uint8_t flags, bool withSnapshot) const {
  OperationQueue queue;
  queue.put(std::make_shared<OperationError>(code));
  if (withSnapshot && entry != nullptr) queue.put(snapshotOf(*entry, clientNum));
  // Without an entry, the reply echoes the request's own check point, UUID, key and epoch.
  const CheckPoint checkPoint =
      entry ? CheckPoint(static_cast<long long>(entry->log.size()), lastSeqOf(*entry, clientNum))
            : request.getCheckPoint();
  return Pack(entry ? entry->uuid : request.getUuid(), entry ? entry->key : request.getKey(),
              request.getType(), entry ? entry->epoch : request.getEpoch(), queue, checkPoint,
              request.getTypeInfo(), static_cast<std::uint8_t>(Pack::FLAG_ERROR | flags));
}

Pack LoopbackService::reply(const Pack& /*request*/, Entry& entry, int clientNum,
                            std::uint8_t flags, long long fromLamport, bool withOperations) const {
  OperationQueue queue;
  if (withOperations) {
    // fromLamport is a log position: 2 with five operations held sends indexes 2, 3 and 4.
    // Negative values are raised to 0 before the cast, which would turn them into a huge index.
    for (std::size_t i = static_cast<std::size_t>(std::max(0LL, fromLamport)); i < entry.log.size();
         ++i) {
      // The client's own operations are not sent back, yet the check point below still counts
      // them, so the client's position moves past them.
      if (entry.log[i]->getClientNum() != clientNum) queue.put(entry.log[i]);
    }
  }
  return Pack(entry.uuid, entry.key, entry.type, entry.epoch, queue,
              CheckPoint(static_cast<long long>(entry.log.size()), lastSeqOf(entry, clientNum)),
              entry.typeInfo, flags);
}

std::vector<char> LoopbackService::handle(int clientNum, const std::vector<char>& bytes) {
  const Pack request = Pack::unpack(bytes);
  Lock lock(mutex_);
  // Units without the create or attach flag carry no key: find them by UUID.
  std::string key = request.getKey();
  if (key.empty()) {
    for (const auto& [name, held] : entries_) {
      if (held.uuid == request.getUuid()) key = name;
    }
  }
  auto found = entries_.find(key);
  // An entry marked deleted counts as absent: a create starts it afresh, and other requests get
  // error -1.
  Entry* entry = found == entries_.end() || found->second.deleted ? nullptr : &found->second;

  auto injected = injected_.find(key);
  if (injected != injected_.end()) {
    // Copied because the erase destroys the original. The error serves one request and returns
    // before any operation is taken in, so the pushed ones remain unknown to the service.
    const Injected error = injected->second;
    injected_.erase(injected);
    return errorReply(request, entry, clientNum, error.code, error.flags, error.withSnapshot)
        .pack();
  }

  bool attaching = false;
  // Tested first, since either single-flag branch below would also match a unit carrying both
  // flags.
  if (request.hasCreate() && request.hasAttach()) {
    // Must be read before createEntry fills the pointer, or a fresh create would be treated as an
    // attach and its operations skipped.
    attaching = entry != nullptr;
    if (!entry) entry = &createEntry(request);
  } else if (request.hasCreate()) {
    // A repeated create with the same UUID passes, and its operations already held are dropped
    // below.
    if (entry && entry->uuid != request.getUuid()) {
      return errorReply(request, entry, clientNum, -11, 0, false).pack();
    }
    if (!entry) entry = &createEntry(request);
  } else if (request.hasAttach()) {
    if (!entry) return errorReply(request, nullptr, clientNum, -1, 0, false).pack();
    attaching = true;
  } else if (!entry) {
    return errorReply(request, nullptr, clientNum, -1, 0, false).pack();
  }

  // Take in the operations the service does not hold yet. An attach takes
  // nothing: the Create of an attach-or-create is moot once the key exists.
  for (const auto& operation : request.getOperationQueue()) {
    if (attaching) break;
    // Makes resending harmless: with 3 as the last number, a queue of 2 to 5 adds only 4 and 5. It
    // relies on ascending order, as a 4 arriving after 5 would be skipped.
    if (operation->getSequenceNum() <= lastSeqOf(*entry, clientNum)) continue;
    entry->log.push_back(operation);
    entry->lastSeq[clientNum] = operation->getSequenceNum();
    DatatypeImpl* replica = entry->replica->getImpl();
    DatatypeImpl::ChangeLock replicaLock(*replica);
    operation->apply(replica, nullptr);
    replica->setState(ExtendedState::MEMORY_ONLY);  // a replayed Delete must not stick
  }

  if (attaching) {
    if (snapshotReplies_) {
      Pack answer =
          reply(request, *entry, clientNum, Pack::FLAG_ATTACH | Pack::FLAG_SNAPSHOT, 0, false);
      // The reply was built without operations, so the snapshot is the only one in its queue.
      answer.getOperationQueue().put(snapshotOf(*entry, clientNum));
      return answer.pack();
    }
    return reply(request, *entry, clientNum, Pack::FLAG_ATTACH, 0, true).pack();
  }
  // Reached after the pushed operations were taken in, so the reply's check point covers them.
  if (request.hasDetach()) {
    return reply(request, *entry, clientNum, Pack::FLAG_DETACH, 0, false).pack();
  }
  const long long from = request.getCheckPoint().getLamport();
  if (request.hasDelete()) {
    Pack answer = reply(request, *entry, clientNum, Pack::FLAG_DELETE, from, true);
    // The log stays in place; only later lookups treat the key as gone.
    entry->deleted = true;
    return answer.pack();
  }
  return reply(request, *entry, clientNum, 0, from, true).pack();
}

}  // namespace tesslet_test
