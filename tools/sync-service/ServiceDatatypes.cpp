// ServiceModel, datatypes: answering push-pull request units as the service
// would, the per-key fault switches and the append events (the rules are at
// the top of ServiceModel.h).
#include <tesslet/Datatype.h>
#include <tesslet/TessletException.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "ServiceModel.h"
#include "core/Packer.h"
#include "engine/DatatypeFactory.h"
#include "engine/DatatypeImpl.h"
#include "engine/OperationError.h"
#include "engine/OperationQueuePack.h"
#include "engine/OperationSnapshot.h"

namespace tesslet_sync_service {

using namespace tesslet;
using Pack = OperationQueuePack;

namespace {

// The error code of a unit the service cannot take at all.
constexpr int kProtocolViolation = INT_MIN;

// Entry is the model's private record; these only read it.
template <typename Entry>
int lastSeqOf(const Entry& entry, std::int32_t clientNum) {
  // INT_MIN for a client nothing was taken from lets its first operation pass the duplicate check
  // in answer. Using find keeps a mere query from adding the client to the map.
  const auto it = entry.lastSeq.find(clientNum);
  return it == entry.lastSeq.end() ? INT_MIN : it->second;
}

// The first half counts the operations held and is not an operation's own Lamport value. With
// three held, the last of client 5 numbered 2, client 5 gets (3, 2) and a client that sent none
// gets (3, INT_MIN).
template <typename Entry>
CheckPoint checkPointOf(const Entry& entry, std::int32_t clientNum) {
  return CheckPoint(static_cast<long long>(entry.log.size()), lastSeqOf(entry, clientNum));
}

template <typename Entry>
std::shared_ptr<Operation> snapshotOf(const Entry& entry, std::int32_t clientNum) {
  DatatypeImpl* replica = entry.replica->getImpl();
  long long lamport = 0;
  // The log is in order of arrival, so its last operation need not have the highest Lamport value:
  // 4, 9, 7 gives 9. An empty log gives 0.
  for (const auto& operation : entry.log) lamport = std::max(lamport, operation->getLamport());
  auto snapshot = std::make_shared<OperationSnapshot>(replica->doPackSnapshot(),
                                                      static_cast<long long>(entry.log.size()),
                                                      replica->getAcl().pack());
  // The service's own client number (0): the snapshot is nobody's operation,
  // so the receiver does not take it for one of its own.
  snapshot->setOperationId(OperationId(entry.epoch, lamport, 0, lastSeqOf(entry, clientNum)));
  return snapshot;
}

// With an entry, the identity, epoch and check point are the service's; without one they echo the
// request. The type and type info come from the request in both cases.
template <typename Entry>
Pack errorReply(const Pack& request, const Entry* entry, std::int32_t clientNum, int code,
                std::uint8_t flags, bool withSnapshot) {
  OperationQueue queue;
  queue.put(std::make_shared<OperationError>(code));
  // The snapshot follows the Error operation, and is left out when there is no datatype to take it
  // from.
  if (withSnapshot && entry != nullptr) queue.put(snapshotOf(*entry, clientNum));
  return Pack(entry ? entry->uuid : request.getUuid(), entry ? entry->key : request.getKey(),
              request.getType(), entry ? entry->epoch : request.getEpoch(), queue,
              entry ? checkPointOf(*entry, clientNum) : request.getCheckPoint(),
              request.getTypeInfo(), static_cast<std::uint8_t>(Pack::FLAG_ERROR | flags));
}

// fromLamport works as a log index because a check point counts operations held: a requester at 3
// in a log of 5 gets the entries at indices 3 and 4, less its own. The check point covers the
// whole log even when no operations are sent.
template <typename Entry>
Pack replyOf(const Entry& entry, std::int32_t clientNum, std::uint8_t flags, long long fromLamport,
             bool withOperations) {
  OperationQueue queue;
  if (withOperations) {
    // A negative check point would become a huge index in the cast, so it is raised to 0. One
    // beyond the log sends nothing.
    for (std::size_t i = static_cast<std::size_t>(std::max(0LL, fromLamport)); i < entry.log.size();
         ++i) {
      if (entry.log[i]->getClientNum() != clientNum) queue.put(entry.log[i]);
    }
  }
  return Pack(entry.uuid, entry.key, entry.type, entry.epoch, queue, checkPointOf(entry, clientNum),
              entry.typeInfo, flags);
}

// The unit's bytes with an operation queue that does not decode in place of
// its own.
std::vector<char> withUndecodableOperations(const Pack& unit) {
  Packer packer;
  packer.writeByte(static_cast<std::int8_t>(unit.getFlags()));
  packer.writeUuid(unit.getUuid());
  packer.writeByte(unit.getType());
  packer.writeShort(unit.getEpoch());
  packer.writeLong(unit.getCheckPoint().getLamport());
  packer.writeInt(unit.getCheckPoint().getSequenceNum());
  // A count of one, then an object tag MessagePack never uses.
  packer.writeData({'\x01', '\xc1', '\xc1'});
  // The key and type info come after the queue and are written only for units whose flags announce
  // them.
  if ((unit.getFlags() & Pack::FLAGS_WITH_KEY) != 0) {
    packer.writeString(unit.getKey());
    packer.writeData(unit.getTypeInfo().pack());
  }
  return packer.finish();
}

}  // namespace

// The unit is unpacked before the model is touched, so a unit that cannot be read leaves no trace,
// not even a new workspace.
std::vector<std::vector<char>> ServiceModel::pushPull(const std::string& workspace,
                                                      std::int32_t clientNum,
                                                      const std::vector<char>& requestUnit) {
  return pushPull(workspace, clientNum, Pack::unpack(requestUnit));
}

std::vector<std::vector<char>> ServiceModel::pushPull(const std::string& workspace,
                                                      std::int32_t clientNum, const Pack& request) {
  // The workspace comes into being with its first request.
  Workspace& space = workspaces_[workspace];
  // Units without the create or attach flag carry no key: find them by UUID.
  std::string key = request.getKey();
  if (key.empty()) {
    // Deleted entries are searched as well, so errors and faults set for a deleted key still reach
    // clients that know only its UUID.
    for (const auto& [name, held] : space.datatypes) {
      if (held.uuid == request.getUuid()) key = name;
    }
  }
  // answer finishes its changes before withFault alters the reply. Operations stay taken in even
  // if the client receives a unit it cannot read, and a resend then meets the duplicate check.
  return withFault(space, key, answer(space, workspace, key, clientNum, request));
}

// Works in stages: an injected error, the lifecycle step from the flags, the check of the
// operations, taking them in, and the reply. The returns before the taking-in stage leave the
// datatypes unchanged.
Pack ServiceModel::answer(Workspace& space, const std::string& workspace, const std::string& key,
                          std::int32_t clientNum, const Pack& request) {
  const auto found = space.datatypes.find(key);
  // A deleted entry counts as absent, so its key can be created again.
  Entry* entry = found == space.datatypes.end() || found->second.deleted ? nullptr : &found->second;

  const auto injected = space.errors.find(key);
  if (injected != space.errors.end()) {
    const InjectedError error = injected->second;
    // With times 2 the first request leaves 1 and the second erases the error. Zero or negative
    // counts, such as kEveryRequest, are not counted down and stay. The copy above is needed
    // because erase ends the life of the stored error.
    if (injected->second.times > 0 && --injected->second.times == 0) space.errors.erase(injected);
    return errorReply(request, entry, clientNum, error.code, error.flags, error.withSnapshot);
  }

  bool attaching = false;
  bool creating = false;
  if (request.hasCreate() && request.hasAttach()) {
    attaching = entry != nullptr;
    creating = entry == nullptr;
  } else if (request.hasCreate()) {
    // A create repeated with the same UUID is no error: neither flag is set below, so it is
    // handled like a plain push and operations already taken are dropped.
    if (entry && entry->uuid != request.getUuid()) {
      return errorReply(request, entry, clientNum, -11, 0, false);
    }
    creating = entry == nullptr;
  } else if (request.hasAttach()) {
    // Entry is spelled out because a bare nullptr gives the template nothing to deduce it from.
    if (!entry) return errorReply<Entry>(request, nullptr, clientNum, -1, 0, false);
    attaching = true;
  } else if (!entry) {
    return errorReply<Entry>(request, nullptr, clientNum, -1, 0, false);
  }

  // A new datatype is entered only once its unit proved acceptable.
  Entry fresh;
  if (creating) {
    try {
      fresh = makeEntry(space, request);
    } catch (const UnregisteredDatatypeException&) {
      return errorReply<Entry>(request, nullptr, clientNum, kProtocolViolation, 0, false);
    }
  }
  // An attach takes nothing: the Create of an attach-or-create is moot once
  // the key exists. Anything else must be of the datatype's kind, or the
  // replica would take it through an unchecked cast.
  if (!attaching) {
    const DatatypeImpl& replica = *(creating ? fresh : *entry).replica->getImpl();
    // The whole queue is checked before the first append, so a unit with one unfit operation
    // leaves neither log nor replica half changed.
    for (const auto& operation : request.getOperationQueue()) {
      if (!operation->fits(replica)) {
        return errorReply(request, creating ? nullptr : entry, clientNum, kProtocolViolation, 0,
                          false);
      }
    }
  }
  // Replaces a deleted entry of this key completely, with its log and sequence numbers. The
  // pointer stays valid because map nodes do not move.
  if (creating) entry = &(space.datatypes[key] = std::move(fresh));

  bool appended = false;
  for (const auto& operation : request.getOperationQueue()) {
    if (attaching) break;
    // With 4 as the last number taken, a unit carrying 3, 4 and 5 adds just 5. lastSeq moves on
    // with each append, so a number repeated inside one unit is dropped too.
    if (operation->getSequenceNum() <= lastSeqOf(*entry, clientNum)) continue;
    entry->log.push_back(operation);
    entry->lastSeq[clientNum] = operation->getSequenceNum();
    appended = true;
    DatatypeImpl* replica = entry->replica->getImpl();
    // Held to the end of the iteration, so it covers both the apply and the state reset.
    DatatypeImpl::ChangeLock replicaLock(*replica);
    operation->apply(replica, nullptr);
    replica->setState(ExtendedState::MEMORY_ONLY);  // a replayed Delete must not stick
  }
  // Recorded after the loop so that the check point counts the unit's full set of new operations;
  // a unit of pure duplicates leaves no event.
  if (appended) {
    appendEvents_.push_back(
        AppendEvent{workspace, key, entry->uuid, clientNum, checkPointOf(*entry, clientNum)});
  }

  if (attaching) {
    // An attach starts from the beginning whatever check point the request carries. In snapshot
    // mode the queue holds the snapshot alone.
    if (space.snapshotReplies) {
      Pack reply = replyOf(*entry, clientNum, Pack::FLAG_ATTACH | Pack::FLAG_SNAPSHOT, 0, false);
      reply.getOperationQueue().put(snapshotOf(*entry, clientNum));
      return reply;
    }
    return replyOf(*entry, clientNum, Pack::FLAG_ATTACH, 0, true);
  }
  // Operations in the unit were taken in above. The client's last sequence number is kept, so
  // older numbers still count as duplicates after a detach.
  if (request.hasDetach()) return replyOf(*entry, clientNum, Pack::FLAG_DETACH, 0, false);
  const long long from = request.getCheckPoint().getLamport();
  if (request.hasDelete()) {
    Pack reply = replyOf(*entry, clientNum, Pack::FLAG_DELETE, from, true);
    // The entry stays in the map with its log: operationCount still counts it, while holds and
    // keyOf treat it as gone.
    entry->deleted = true;
    return reply;
  }
  return replyOf(*entry, clientNum, 0, from, true);
}

// An epoch set through setEpoch before the datatype existed wins over the one in the unit.
ServiceModel::Entry ServiceModel::makeEntry(const Workspace& space, const Pack& unit) {
  Entry entry;
  entry.key = unit.getKey();
  entry.uuid = unit.getUuid();
  entry.type = unit.getType();
  entry.typeInfo = unit.getTypeInfo();
  const auto epoch = space.epochs.find(unit.getKey());
  entry.epoch = epoch == space.epochs.end() ? unit.getEpoch() : epoch->second;
  entry.replica = DatatypeFactory::getInstance().lookup(entry.type, entry.typeInfo)(
      unit.getKey(), &entry.typeInfo);
  entry.replica->getImpl()->close();
  return entry;
}

// Applies to whatever answer returned, error units included, and uses up one count per request for
// the key.
std::vector<std::vector<char>> ServiceModel::withFault(Workspace& space, const std::string& key,
                                                       const Pack& reply) {
  const auto found = space.faults.find(key);
  if (found == space.faults.end()) return {reply.pack()};
  const ReplyFault fault = found->second.fault;
  if (found->second.times > 0 && --found->second.times == 0) space.faults.erase(found);
  switch (fault) {
    case ReplyFault::SKIPPED_CHECK_POINT: {
      // A check point of (3, 2) goes out as (8, 2) while the operations stay the same.
      const CheckPoint ahead(reply.getCheckPoint().getLamport() + 5,
                             reply.getCheckPoint().getSequenceNum());
      return {Pack(reply.getUuid(), reply.getKey(), reply.getType(), reply.getEpoch(),
                   reply.getOperationQueue(), ahead, reply.getTypeInfo(), reply.getFlags())
                  .pack()};
    }
    case ReplyFault::UNDECODABLE_OPERATIONS:
      return {withUndecodableOperations(reply)};
    case ReplyFault::UNKNOWN_UUID: {
      // The proper reply goes first and unaltered; the extra unit has no key and no operations.
      const Pack stranger(UUID(), std::string(), reply.getType(), reply.getEpoch(),
                          OperationQueue(), CheckPoint(1, 0), reply.getTypeInfo(), 0);
      return {reply.pack(), stranger.pack()};
    }
  }
  return {reply.pack()};
}

// The key need not exist yet. A later call replaces an error still pending for it, and reply
// faults are counted separately.
void ServiceModel::injectError(const std::string& workspace, const std::string& key, int code,
                               std::uint8_t extraFlags, bool withSnapshot, int times) {
  workspaces_[workspace].errors[key] = InjectedError{code, extraFlags, withSnapshot, times};
}

void ServiceModel::injectReplyFault(const std::string& workspace, const std::string& key,
                                    ReplyFault fault, int times) {
  workspaces_[workspace].faults[key] = InjectedFault{fault, times};
}

void ServiceModel::setSnapshotReplies(const std::string& workspace, bool on) {
  workspaces_[workspace].snapshotReplies = on;
}

// Stored apart from the datatype so that it also applies to one created later, and copied into a
// held one at once.
void ServiceModel::setEpoch(const std::string& workspace, const std::string& key, short epoch) {
  Workspace& space = workspaces_[workspace];
  space.epochs[key] = epoch;
  const auto it = space.datatypes.find(key);
  if (it != space.datatypes.end()) it->second.epoch = epoch;
}

// Unlike a delete unit, this drops the log as well. Epochs, errors and faults set for the key
// remain.
void ServiceModel::deleteDatatype(const std::string& workspace, const std::string& key) {
  workspaces_[workspace].datatypes.erase(key);
}

// Looks up with find, so asking about an unknown workspace does not create it.
const ServiceModel::Entry* ServiceModel::findEntry(const std::string& workspace,
                                                   const std::string& key) const {
  const auto space = workspaces_.find(workspace);
  if (space == workspaces_.end()) return nullptr;
  const auto it = space->second.datatypes.find(key);
  return it == space->second.datatypes.end() || it->second.deleted ? nullptr : &it->second;
}

// The queue is empty, so the unit reports by its check point how many operations are held without
// sending them. The default clientNum normally matches no client and gives INT_MIN as the sequence
// number.
std::vector<char> ServiceModel::serverPushUnit(const std::string& workspace, const std::string& key,
                                               std::int32_t clientNum) const {
  const Entry* entry = findEntry(workspace, key);
  if (!entry) throw std::out_of_range("the service does not hold " + key);
  return Pack(entry->uuid, key, entry->type, entry->epoch, OperationQueue(),
              checkPointOf(*entry, clientNum), entry->typeInfo, 0)
      .pack();
}

// Carries FLAG_SNAPSHOT without the attach flag, unlike the snapshot reply that answer gives to an
// attach.
std::vector<char> ServiceModel::snapshotReply(const std::string& workspace, std::int32_t clientNum,
                                              const std::string& key) const {
  const Entry* entry = findEntry(workspace, key);
  if (!entry) throw std::out_of_range("the service does not hold " + key);
  OperationQueue queue;
  queue.put(snapshotOf(*entry, clientNum));
  return Pack(entry->uuid, key, entry->type, entry->epoch, queue, checkPointOf(*entry, clientNum),
              entry->typeInfo, Pack::FLAG_SNAPSHOT)
      .pack();
}

// Includes datatypes deleted by a unit, which holds reports as gone.
std::size_t ServiceModel::operationCount(const std::string& workspace,
                                         const std::string& key) const {
  const auto space = workspaces_.find(workspace);
  if (space == workspaces_.end()) return 0;
  const auto it = space->second.datatypes.find(key);
  return it == space->second.datatypes.end() ? 0 : it->second.log.size();
}

bool ServiceModel::holds(const std::string& workspace, const std::string& key) const {
  return findEntry(workspace, key) != nullptr;
}

std::optional<std::string> ServiceModel::keyOf(const std::string& workspace,
                                               const UUID& uuid) const {
  const auto space = workspaces_.find(workspace);
  if (space == workspaces_.end()) return std::nullopt;
  for (const auto& [name, entry] : space->second.datatypes) {
    // Skips deleted datatypes, unlike the UUID search in pushPull.
    if (entry.uuid == uuid && !entry.deleted) return name;
  }
  return std::nullopt;
}

// The swap empties the model's list, so an event is handed out once.
std::vector<AppendEvent> ServiceModel::takeAppendEvents() {
  std::vector<AppendEvent> events;
  events.swap(appendEvents_);
  return events;
}

}  // namespace tesslet_sync_service
