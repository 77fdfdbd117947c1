// DatatypeImpl, sync side: the request unit, applying push-pull reply units
// (service errors, snapshots, remote operations, state transitions, epoch
// rise), persisting them through the helper, server pushes, and replaying
// stored operations at load.
//
// A reply unit is applied all or nothing. Before anything changes, the
// snapshot and property bytes it carries are decoded on a scratch object,
// and the engine fields (state, ids, check points, property) are copied.
// The queue is not copied: a reply only trims it from the front or clears
// it, so what it takes out is kept aside and put back in front on failure,
// and a reply costs the same however many local operations are queued. Whenever the unit then cannot be applied (no snapshot where one
// was announced, a unit that does not fit the check point, an exception
// from an apply, a failed store), those fields are put back and, if the
// replica may have changed, the helper rolls the datatype back to what
// storage holds; the answer is false and, apart from the store failure's
// DATABASE_ERROR, no event runs. So the check point never moves without
// the operations it covers.
//
// Sequence numbers and Lamport counters come from the network and from
// database rows; every step on them wraps in unsigned arithmetic and every
// comparison between check points is made in 64 bits.
#include <climits>
#include <exception>
#include <optional>

#include <tesslet/TessletException.h>

#include "core/Logger.h"
#include "core/Unpacker.h"
#include "engine/CallbackManager.h"
#include "engine/DatatypeFactory.h"
#include "engine/DatatypeImpl.h"
#include "engine/OperationCreate.h"
#include "engine/OperationError.h"
#include "engine/OperationSnapshot.h"

namespace tesslet {

namespace {

using Log = Logger<DatatypeImpl>;
using Lock = std::lock_guard<DatatypeImpl::Mutex>;

// The delta is cut to its low 32 bits, so a negative step works too: 5 plus -1 becomes 5 +
// 4294967295, which is 4 modulo 2^32. One past INT_MAX gives INT_MIN instead of the undefined
// behaviour of signed overflow.
int wrappingAdd(int value, long long delta) {
  return static_cast<int>(static_cast<std::uint32_t>(value) + static_cast<std::uint32_t>(delta));
}

// The first argument's type picks the overload: sequence numbers are int and use the one above,
// Lamport counters are 64 bits wide and use this one. A Lamport value passed as int would lose its
// upper half.
long long wrappingAdd(long long value, long long delta) {
  return static_cast<long long>(static_cast<std::uint64_t>(value) +
                                static_cast<std::uint64_t>(delta));
}

// States that still wait for an answer from the server. hasUpdate reports news for them even when
// no operation is queued, because the request itself is what moves the state on.
bool isPendingLifecycle(ExtendedState state) {
  switch (state) {
    case ExtendedState::ATTACHING:
    case ExtendedState::LOCALLY_STORED:
    case ExtendedState::LOCAL_DELETING:
    case ExtendedState::ATTACHING_OR_CREATING:
    case ExtendedState::DETACHING:
    case ExtendedState::DELETING:
      return true;
    default:
      return false;
  }
}

// Takes the first operation out of the unit; it must be a Snapshot.
std::shared_ptr<OperationSnapshot> pollSnapshotOperation(OperationQueuePack& unit, int clientNum,
                                                         const std::string& key) {
  OperationQueue& queue = unit.getOperationQueue();
  if (queue.empty()) {
    Log::error("[{}] {} encountered error while extracting Snapshot. OpQueue is empty", clientNum,
               key);
    return nullptr;
  }
  // The operation leaves the unit even when it turns out to be of the wrong kind, so a caller that
  // gets null cannot look at it again.
  std::shared_ptr<Operation> first = queue.poll();
  auto snapshot = std::dynamic_pointer_cast<OperationSnapshot>(first);
  if (!snapshot) {
    Log::error(
        "[{}] {} encountered error while extracting Snapshot. First operation is not snapshot",
        clientNum, key);
  }
  return snapshot;
}

}  // namespace

// The working state of one applyPushPullReply call.
struct DatatypeImpl::ReplyState {
  std::shared_ptr<DatatypeHelper> helper;
  // Holds the datatype for the length of the call, since the helper calls and the rollback need a
  // live handle.
  std::shared_ptr<Datatype> datatype;
  bool rewriteSnapshot = false;  // store the datatype whole, snapshot included
  OperationList replayed;        // local operations replayed after a snapshot
  OperationList applied;         // the applied snapshot, then the replayed operations
  // Null when no update callback is set; uses of it have to allow for that.
  std::shared_ptr<BaseUpdateParam> param;
  // Collected while the unit is applied and run after the store succeeds; rollbackReply empties it
  // first.
  CallbackManager events;
  OperationList dequeued;  // what the reply took out of the queue, in queue order
};

// The engine fields a failed reply puts back.
struct DatatypeImpl::Backup {
  UUID uuid;
  ExtendedState state;
  OperationId opId;
  CheckPoint checkPoint;
  CheckPoint serverCheckPoint;
  DatatypeProperty property;
};

// The values are listed in the order of Backup's members. A new engine field that a reply can
// change needs a member there, a value here and a line in restoreBackup, or a failed reply would
// leave it changed.
DatatypeImpl::Backup DatatypeImpl::takeBackup() const {
  return Backup{uuid_, state_, opId_, checkPoint_, serverCheckPoint_, property_};
}

void DatatypeImpl::restoreBackup(Backup& backup, ReplyState& reply) {
  uuid_ = backup.uuid;
  state_ = backup.state;
  opId_ = backup.opId;
  // The operations taken out are older than those still queued, so they go back in front and
  // sequence order holds. With 6 and 7 taken out and 8 left, the queue reads 6, 7, 8 again.
  queue_.restoreFront(std::move(reply.dequeued));
  // A list that was moved from has no specified content. Emptying it ensures that a second
  // restore, as when rollBack throws inside the try block, cannot queue the same operations twice.
  reply.dequeued.clear();
  checkPoint_ = backup.checkPoint;
  serverCheckPoint_ = backup.serverCheckPoint;
  property_ = std::move(backup.property);
}

// ---- Request side --------------------------------------------------------------

bool DatatypeImpl::hasUpdate() const {
  // createOperationQueuePack calls this method while it already holds the lock, so the mutex has
  // to allow the same thread to take it again.
  Lock lock(mutex_);
  // States that build no unit never report news, so that automatic sync
  // cannot keep sending requests that carry nothing.
  if (!OperationQueuePack::requestFlags(state_)) return false;
  // Own operations are numbered by opId_, and the check point holds the last number the server has
  // covered. With 9 against 7, operations 8 and 9 are still unsent.
  if (datatypeHelper_ && checkPoint_.getSequenceNum() < opId_.getSequenceNum()) return true;
  if (isPendingLifecycle(state_)) return true;
  // True after applyServerPushOnly has recorded a check point that is ahead of the applied one:
  // the server has operations this replica lacks.
  return checkPoint_.getLamport() < serverCheckPoint_.getLamport();
}

// Builds the request from the operations after the check point and returns null when there is
// nothing to sync. It changes neither the queue nor the check point; that waits for the reply, so
// a request that gets lost can be built again.
std::shared_ptr<OperationQueuePack> DatatypeImpl::createOperationQueuePack() {
  Lock lock(mutex_);
  const int clientNum = opId_.getClientNum();
  if (!hasUpdate()) {
    Log::debug("[{}] {} does not have to sync", clientNum, key_);
    return nullptr;
  }
  const std::optional<std::uint8_t> flags = OperationQueuePack::requestFlags(state_);
  if (!flags) {
    Log::warn(
        "[{}] {} is involved in synchronization in MEMORY_ONLY state and will be excluded from "
        "this syncrhonization.",
        clientNum, key_);
    return nullptr;
  }
  OperationList operations = queue_.asListAfterSequenceNum(checkPoint_.getSequenceNum());
  // The queue must reach back to the check point: after a reload it holds
  // only the writes made since, while the older unsent ones are in storage.
  // Sending the newer ones alone would leave a gap in the sequence.
  const long long firstUnsent = static_cast<long long>(checkPoint_.getSequenceNum()) + 1;
  // With the check point at 7, a queue that starts at 8 is complete. One that starts at 10 lacks 8
  // and 9, and storage is asked for everything after 7.
  const bool reachesBack =
      !operations.empty() && operations.front()->getSequenceNum() == firstUnsent;
  if (!reachesBack && datatypeHelper_) {
    std::shared_ptr<Datatype> datatype = getSharedHandle();
    if (datatype) {
      OperationList stored =
          datatypeHelper_->loadOperations(datatype, checkPoint_.getSequenceNum());
      // An empty answer from storage does not throw away operations that the queue did supply.
      if (!stored.empty() || operations.empty()) operations = std::move(stored);
    }
  }
  // Counted before the list is moved into the unit below; afterwards its size would mean nothing.
  const auto count = static_cast<long long>(operations.size());
  // The check point the client would reach if the server takes the whole unit: at 7 with three
  // operations it claims 10. The Lamport part stays as it is, since it advances through replies.
  const CheckPoint claimed(checkPoint_.getLamport(),
                           wrappingAdd(checkPoint_.getSequenceNum(), count));
  return std::make_shared<OperationQueuePack>(
      uuid_, key_, static_cast<std::int8_t>(getTypeNum()), opId_.getEpoch(),
      OperationQueue(std::move(operations)), claimed, typeInfo_, *flags);
}

// Just notes that the server is ahead. The operations themselves arrive with the reply to the next
// request, which hasUpdate now asks for. A push that is not newer than what has been applied is
// ignored.
void DatatypeImpl::applyServerPushOnly(const CheckPoint& checkPoint) {
  Lock lock(mutex_);
  if (checkPoint_.getLamport() < checkPoint.getLamport()) serverCheckPoint_ = checkPoint;
}

// ---- Applying operations ------------------------------------------------------------

bool DatatypeImpl::execute(const std::shared_ptr<Operation>& operation, BaseUpdateParam* param) {
  ChangeLock lock(*this);
  const int clientNum = opId_.getClientNum();
  // Tested before any counter moves, so a refused operation leaves the replica as it was.
  if (!operation->fits(*this)) {
    Log::error("[{}] {} refused {}: it is an operation of another datatype kind", clientNum, key_,
               operation->getName());
    return false;
  }
  // For this client's own operations the sequence number must rise. With the counter at 9,
  // operation 9 is refused as already applied, while 10 is accepted and moves the counter to 10.
  // Operations of other clients do not touch this counter.
  if (operation->getClientNum() == clientNum) {
    if (opId_.getSequenceNum() >= operation->getSequenceNum()) {
      Log::trace(
          "[{}] {} received operation which this client created but older than current "
          "state",
          clientNum, key_);
      return false;
    }
    opId_.setSequenceNum(operation->getSequenceNum());
    Log::trace("[{}] {} received operation which this client created and newer than current state",
               clientNum, key_);
  }
  // The clock is synced first and the operation then stamped with the result, so its local time
  // reflects this replica's clock after receipt. Swapping the two lines would stamp it with the
  // time before.
  opId_.syncLamport(operation->getLamport());
  operation->setLocalLamport(opId_.getLamport());
  // An exception from here leaves both counters already moved. applyPushPullReply puts them back
  // from its backup; restore reports failure without undoing them.
  operation->apply(this, param);
  return true;
}

// Replays stored operations in the order given and stops at the first one that fails. Those before
// it stay applied, so after a false answer the replica holds part of the stored operations.
bool DatatypeImpl::restore(const OperationList& operations) {
  ChangeLock lock(*this);
  const int clientNum = opId_.getClientNum();
  for (const auto& operation : operations) {
    std::string failure;
    try {
      if (!operation) {
        failure = "an empty operation";
      } else if (!replay(operation)) {
        failure = "it repeats or precedes the stored state";
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      Log::error("[{}] {} cannot replay stored operation {}: {}", clientNum, key_,
                 operation ? operation->toString() : std::string("(none)"), failure);
      return false;
    }
  }
  // Own operations beyond the check point were stored but not yet covered by the server, so the
  // datatype is handed to sync now instead of waiting for the next local write.
  if (checkPoint_.getSequenceNum() < opId_.getSequenceNum() && datatypeHelper_) {
    std::shared_ptr<Datatype> datatype = getSharedHandle();
    if (datatype) datatypeHelper_->requireSync(datatype);
  }
  return true;
}

bool DatatypeImpl::replay(const std::shared_ptr<Operation>& operation) {
  ChangeLock lock(*this);
  // An operation of another client can be in storage only if a reply brought it, so the attach
  // must have gone through even when the loaded state still says otherwise. A local delete
  // likewise moves on to DELETING.
  if (operation->getClientNum() != opId_.getClientNum()) {
    switch (state_) {
      case ExtendedState::ATTACHING:
      case ExtendedState::LOCALLY_STORED:
      case ExtendedState::ATTACHING_OR_CREATING:
        state_ = ExtendedState::ATTACHED;
        break;
      case ExtendedState::LOCAL_DELETING:
        state_ = ExtendedState::DELETING;
        break;
      default:
        break;
    }
  } else if (operation->getDatatypeState() != ExtendedState::ATTACHING &&
             state_ != ExtendedState::MEMORY_ONLY) {
    // An own operation carries the state the datatype had when it was made, and replay follows it.
    // ATTACHING is not taken over, so it cannot undo a later state, and MEMORY_ONLY is not left
    // this way.
    state_ = operation->getDatatypeState();
  }
  return execute(operation, nullptr);
}

// ---- Reply side -------------------------------------------------------------------------

bool DatatypeImpl::checkDecodable(const OperationQueuePack& unit) const {
  // Decoding happens on a separate instance of the same kind, so bytes that cannot be read throw
  // here, while the real replica and its counters are still untouched. The instance is built when
  // the first snapshot needs it and then reused for the rest of the unit.
  std::shared_ptr<Datatype> scratch;
  bool scratchTried = false;
  try {
    for (const auto& operation : unit.getOperationQueue()) {
      // One operation of another kind would reach the replica unchecked.
      if (!operation->fits(*this)) {
        Log::error("[{}] {} received a unit with {}, an operation of another datatype kind",
                   opId_.getClientNum(), key_, operation->getName());
        return false;
      }
      // Only lifecycle records carry bytes to check; most units hold none.
      if (!operation->isCreate() && !operation->isSnapshot()) continue;
      // Pointers into the operation, so that a large snapshot is not copied just to be checked.
      const std::vector<char>* snapshot = nullptr;
      const std::vector<char>* property = nullptr;
      if (auto create = std::dynamic_pointer_cast<OperationCreate>(operation)) {
        snapshot = &create->getSnapshot();
        property = &create->getProperty();
      } else if (auto snap = std::dynamic_pointer_cast<OperationSnapshot>(operation)) {
        snapshot = &snap->getSnapshot();
        property = &snap->getProperty();
      } else {
        continue;
      }
      // The decoded property is discarded; what matters is whether decoding throws.
      if (!property->empty()) DatatypeProperty::create(*property);
      if (snapshot->empty()) continue;
      if (!scratchTried) {
        // Set before the lookup, so a kind the factory does not know is looked up once per unit
        // and not again for each snapshot.
        scratchTried = true;
        const DatatypeFactory& factory = DatatypeFactory::getInstance();
        try {
          scratch = factory.lookup(getTypeNum(), typeInfo_)(key_, &typeInfo_);
        } catch (const UnregisteredDatatypeException&) {
          scratch = nullptr;  // a kind the factory does not make: apply decides
        }
      }
      if (scratch) scratch->getImpl()->setSnapshot(*snapshot, nullptr, true);
    }
  } catch (const std::exception& e) {
    Log::error("[{}] {} received a unit whose snapshot or property cannot be read: {}",
               opId_.getClientNum(), key_, e.what());
    return false;
  }
  return true;
}

// Runs in a fixed order: check the bytes, take the backup, apply, store, then run the events.
// Returns true only when the result has been stored.
bool DatatypeImpl::applyPushPullReply(OperationQueuePack& unit) {
  ChangeLock lock(*this);
  // The early exits down to checkDecodable need no restore, since no field has changed yet.
  if (state_ == ExtendedState::MEMORY_ONLY || !datatypeHelper_) return false;
  ReplyState reply;
  reply.helper = datatypeHelper_;
  reply.datatype = getSharedHandle();
  if (!reply.datatype) return false;
  const int clientNum = opId_.getClientNum();
  if (!checkDecodable(unit)) return false;
  if (updateCallback_) reply.param = updateCallback_->createParam(reply.datatype);

  // Taken after the last early exit and before the first change. Code that alters engine fields
  // has to come after this line, or a failure could not undo it.
  Backup backup = takeBackup();
  try {
    if (unit.hasError()) {
      handleError(unit, reply);
    } else {
      bool notAttaching = true;
      if (state_ == ExtendedState::ATTACHING || state_ == ExtendedState::ATTACHING_OR_CREATING) {
        // The server already knows this datatype and the client joins it, so local operations made
        // while attaching are set aside and not sent.
        if (unit.hasAttach()) {
          clearQueue(reply);
          // The lowest value, so the numbering no longer counts the operations set aside.
          // applyOperations then raises it to the unit's number: a local 3 becomes INT_MIN and,
          // with a unit at 1, ends at 1.
          opId_.setSequenceNum(INT_MIN);
        }
        if (opId_.getSequenceNum() != unit.getCheckPoint().getSequenceNum()) {
          checkPoint_.setSequenceNum(unit.getCheckPoint().getSequenceNum());
        }
        // Tells applySnapshotOperation not to replay local operations on top of the snapshot.
        notAttaching = false;
      }
      if (unit.hasSnapshot() && !applySnapshotOperation(unit, reply, notAttaching, reply.replayed,
                                                        reply.applied, reply.param.get())) {
        // No rollback is needed: applySnapshotOperation returns false only when it found no
        // snapshot, which is before it touches the replica.
        restoreBackup(backup, reply);
        return false;
      }
      if (!verifyOperations(unit)) {
        // At this point the flag can have been set only by applySnapshotOperation, so it tells
        // whether a snapshot has already replaced the content and storage must be read back.
        const bool replicaChanged = reply.rewriteSnapshot;
        restoreBackup(backup, reply);
        if (replicaChanged) rollBack(reply.helper, reply.datatype);
        // Asks for another sync, since the unit did not fit and the restored check point still
        // marks what is missing.
        reply.helper->requireSync(reply.datatype);
        return false;
      }
      // The order matters: this step moves the check point and may enter DELETING, in which case
      // applyOperations skips the content. updateStateLast then closes a delete or detach on the
      // state reached here.
      updateStateFirst(unit, reply);
      applyOperations(unit, reply);
      // The server has covered the local operations up to the unit's number. With the unit at 7
      // and 6, 7, 8 queued, 6 and 7 leave and 8 waits for the next request. They are appended to
      // those taken out earlier, which keeps queue order for a restore.
      reply.dequeued.splice(reply.dequeued.end(),
                            queue_.takeEqualToOrLessThan(unit.getCheckPoint().getSequenceNum()));
      updateStateLast(unit, reply);
      // Comes after updateStateLast, because a compaction started there still writes to the same
      // parameter.
      if (reply.param) finalizeParam(reply.param.get());
    }
  } catch (const std::exception& e) {
    Log::error("[{}] {} failed to apply push-pull reply: {}", clientNum, key_, e.what());
    restoreBackup(backup, reply);
    // An exception can come from the middle of an apply, so the replica is reloaded whether or not
    // a snapshot was involved.
    rollBack(reply.helper, reply.datatype);
    return false;
  }

  if (!persistReply(unit, reply)) {
    Log::debug("[{}] {} is being rollbacked", clientNum, key_);
    restoreBackup(backup, reply);
    rollbackReply(reply);
    return false;
  }
  // The application hears of the change only once it is stored, so it is never told of something
  // that a failed store then takes back.
  reply.events.invokeCallback();
  return true;
}

// Moves the operations aside instead of dropping them; restoreBackup needs them if the reply fails
// later on.
void DatatypeImpl::clearQueue(ReplyState& reply) {
  reply.dequeued.splice(reply.dequeued.end(), queue_.takeAll());
}

// Picks one of three ways to store the result. It is decided by the state after applying: the two
// final states come first and take precedence over a snapshot rewrite.
bool DatatypeImpl::persistReply(OperationQueuePack& unit, ReplyState& reply) {
  const int clientNum = opId_.getClientNum();
  if (state_ == ExtendedState::MEMORY_ONLY || state_ == ExtendedState::KEY_CONFLICT) {
    if (reply.helper->updateDatatype(reply.datatype)) return true;
    Log::error("[{}] {} failed to delete datatype", clientNum, key_);
    return false;
  }
  if (reply.rewriteSnapshot) {
    // The snapshot goes to storage together with the local operations replayed on it, which the
    // server has not covered yet and which must survive a reload.
    if (reply.helper->updateSnapshot(reply.datatype, reply.replayed)) return true;
    Log::error("[{}] {} failed to store snapshot", clientNum, key_);
    return false;
  }
  // The unit's own list: the helper only reads it, so no copy is made.
  if (reply.helper->storePushPull(reply.datatype, unit.getOperationQueue().getOperations())) {
    return true;
  }
  Log::error("[{}] {} failed to store push pull reply", clientNum, key_);
  return false;
}

// Expects restoreBackup to have run, so that the helper works with the old fields. The events
// gathered so far describe changes that no longer hold, so they give way to a single database
// error.
void DatatypeImpl::rollbackReply(ReplyState& reply) {
  reply.helper->rollback(reply.datatype);
  reply.events.clear();
  reply.events.addErrorEvent(errorCallback_, publicHandle_, Datatype::DATABASE_ERROR);
  reply.events.invokeCallback();
}

bool DatatypeImpl::handleError(OperationQueuePack& unit, ReplyState& reply) {
  const int clientNum = opId_.getClientNum();
  // Kept because the switch overwrites state_, and one of the cases below chooses its result by
  // the earlier state.
  const ExtendedState previous = state_;
  OperationQueue& queue = unit.getOperationQueue();
  std::shared_ptr<OperationError> error =
      queue.empty() ? nullptr : std::dynamic_pointer_cast<OperationError>(queue.peek());
  DatatypeResult result = DatatypeResult::REFUSED_UNCERTAIN;
  if (!error) {
    Log::error(
        "[{}] {} expected error operation but it does not exist. Yet, datatype becomes MEMORY_ONLY",
        clientNum, key_);
    state_ = ExtendedState::MEMORY_ONLY;
  } else {
    // Removes the error itself, so that a snapshot sent behind it becomes the first operation for
    // the cases that read one.
    queue.poll();
    switch (error->getCode()) {
      case INT_MIN:
        Log::error("[{}] {} encountered Protocol violation", clientNum, key_);
        state_ = ExtendedState::MEMORY_ONLY;
        result = DatatypeResult::REFUSED_UNCERTAIN;
        break;
      case -33:
        state_ = ExtendedState::MEMORY_ONLY;
        result = DatatypeResult::NO_PERMISSION_ANONYMOUS;
        break;
      case -32: {
        OperationList replayed;
        OperationList applied;
        // With false for notAttaching, local operations are not replayed: the server refused them
        // and its snapshot replaces them. The null parameter means that no update details are
        // gathered; the application learns of this through the state change event.
        if (!applySnapshotOperation(unit, reply, false, replayed, applied, nullptr)) return false;
        if (unit.hasDelete()) state_ = ExtendedState::MEMORY_ONLY;
        if (unit.hasDetach()) reply.helper->requireSync(reply.datatype);
        result = DatatypeResult::REFUSED_WITH_SNAPSHOT;
        break;
      }
      case -31: {
        state_ = ExtendedState::MEMORY_ONLY;
        result = DatatypeResult::REFUSED_WITH_PROPERTY;
        std::shared_ptr<OperationSnapshot> snapshot = pollSnapshotOperation(unit, clientNum, key_);
        // Without a snapshot the property stays as it is, but the state change and its event still
        // go ahead.
        if (snapshot) setAcl(snapshot->getProperty());
        break;
      }
      case -23:
        state_ = ExtendedState::MEMORY_ONLY;
        result = DatatypeResult::ATTACH_FAILED;
        break;
      case -12:
        state_ = ExtendedState::MEMORY_ONLY;
        // Leaves before the event is added, so this change of state is stored without telling the
        // application.
        return true;
      case -11:
        state_ = ExtendedState::KEY_CONFLICT;
        result = DatatypeResult::KEY_IN_USE;
        break;
      case -4:
        state_ = ExtendedState::MEMORY_ONLY;
        result = DatatypeResult::ACCESS_NOT_PERMITTED;
        break;
      case -3:
        Log::error("[{}] {} is set as ATTACHED but server doesn't think that it is attached",
                   clientNum, key_);
        state_ = ExtendedState::MEMORY_ONLY;
        result = DatatypeResult::ATTACH_FAILED;
        break;
      case -1:
        state_ = ExtendedState::MEMORY_ONLY;
        result = previous == ExtendedState::ATTACHING ? DatatypeResult::ATTACH_FAILED
                                                      : DatatypeResult::DELETED_UNTRACEABLY;
        break;
      default:
        // An unknown refusal: the state stays, the application hears of it.
        Log::warn("[{}] {} received unknown error code {}", clientNum, key_, error->getCode());
        result = DatatypeResult::REFUSED_UNCERTAIN;
        break;
    }
  }
  // Reads state_ after the switch, so the event carries the new state, or the unchanged one for an
  // unknown code.
  reply.events.addStateChangeEvent(stateChangeCallback_, publicHandle_, state_, result);
  return true;
}

// Replaces the content with the snapshot that heads the unit and, unless the datatype is just
// attaching, replays unsent local operations on top. False means that no snapshot was there; an
// outdated one counts as success and changes nothing.
bool DatatypeImpl::applySnapshotOperation(OperationQueuePack& unit, ReplyState& reply,
                                          bool notAttaching, OperationList& replayed,
                                          OperationList& applied, BaseUpdateParam* param) {
  const int clientNum = opId_.getClientNum();
  std::shared_ptr<OperationSnapshot> snapshot = pollSnapshotOperation(unit, clientNum, key_);
  if (!snapshot) return false;
  // With the check point at Lamport 40, a snapshot taken at 40 or 35 holds nothing new, and
  // applying it could discard later operations.
  if (checkPoint_.getLamport() >= snapshot->getCheckPointLamport()) {
    Log::trace("[{}] {} received old snapshot. ignored it", clientNum, key_);
    return true;
  }
  execute(snapshot, param);
  const long long snapshotLamport = opId_.getLamport();
  if (notAttaching) {
    // Read before clearQueue below empties the queue. If the queue has nothing after the check
    // point, as after a reload, storage supplies the operations.
    replayed = queue_.asListAfterSequenceNum(checkPoint_.getSequenceNum());
    if (!replayed.empty()) {
      Log::trace("[{}] {} applying operations from local operation queue after applying snapshot",
                 clientNum, key_);
    } else {
      replayed = reply.helper->loadOperations(reply.datatype, checkPoint_.getSequenceNum());
      Log::trace("[{}] {} loads operations from Disk after applying snapshot", clientNum, key_);
    }
  }
  clearQueue(reply);
  if (!replayed.empty()) {
    // Only the first, oldest operation is tested, and it decides for the whole list. With the unit
    // at epoch 10, a first operation of epoch 7 lets all be replayed, while one of epoch 6 drops
    // them all.
    if (static_cast<int>(replayed.front()->getEpoch()) > static_cast<int>(unit.getEpoch()) - 4) {
      for (const auto& operation : replayed) {
        // Both counters step back to just before the operation, because execute refuses an own
        // operation whose number is not above the counter. For number 8 the counter is set to 7,
        // and execute brings it back to 8.
        opId_.setLamport(wrappingAdd(operation->getLamport(), -1LL));
        opId_.setSequenceNum(wrappingAdd(operation->getSequenceNum(), -1LL));
        execute(operation, param);
        Log::trace("[{}] {} replayed local operation [DatatypeId({}), {}]", clientNum, key_,
                   datatypeId_, operation->toString());
      }
      Log::trace("[{}] {} replayed {} operations after applying snapshot", clientNum, key_,
                 replayed.size());
      // Replayed operations were made before the snapshot's state: later
      // writes must not be stamped older than what the snapshot holds.
      if (opId_.getLamport() < snapshotLamport) opId_.setLamport(snapshotLamport);
    } else {
      // The dropped operations give their numbers back: if the first was 8, the counter returns to
      // 7 and the numbering continues without a gap after the check point.
      opId_.setSequenceNum(wrappingAdd(replayed.front()->getSequenceNum(), -1LL));
      replayed.clear();
    }
    if (!replayed.empty()) reply.helper->requireSync(reply.datatype);
  }
  applied.clear();
  applied.push_back(snapshot);
  applied.insert(applied.end(), replayed.begin(), replayed.end());
  // Makes persistReply store the datatype whole; storing the unit's operations alone would miss
  // the new content.
  reply.rewriteSnapshot = true;
  return true;
}

bool DatatypeImpl::verifyOperations(OperationQueuePack& unit) {
  const int clientNum = opId_.getClientNum();
  // A detach reply is accepted only without operations, since the datatype is about to leave sync.
  if (state_ == ExtendedState::DETACHING && unit.hasDetach()) {
    if (unit.getOperationQueue().empty()) return true;
    Log::error("[{}] {} expected no operations because it's being detached or removed", clientNum,
               key_);
    return false;
  }
  // Compares with the check point from before this unit, so it must run ahead of updateStateFirst.
  // It also removes duplicates from the unit itself, and applyOperations sees what is left.
  if (unit.validateAndRemoveDuplicateOperations(clientNum, key_, checkPoint_)) return true;
  Log::debug("[{}] {} will retry push-pull", clientNum, key_);
  return false;
}

void DatatypeImpl::updateStateFirst(OperationQueuePack& unit, ReplyState& reply) {
  checkPoint_.updateCheckPoint(unit.getCheckPoint());
  switch (state_) {
    case ExtendedState::ATTACHING:
    case ExtendedState::ATTACHING_OR_CREATING: {
      DatatypeResult result = DatatypeResult::CREATE_SUCCEEDED;
      if (unit.hasAttach()) {
        // When joining, the identifier from the server replaces the one chosen locally, so later
        // requests name the shared datatype.
        uuid_ = unit.getUuid();
        result = DatatypeResult::ATTACH_SUCCEEDED;
      }
      state_ = ExtendedState::ATTACHED;
      reply.rewriteSnapshot = true;
      reply.events.addStateChangeEvent(stateChangeCallback_, publicHandle_, state_, result);
      break;
    }
    case ExtendedState::LOCALLY_STORED:
      state_ = ExtendedState::ATTACHED;
      reply.rewriteSnapshot = true;
      reply.events.addStateChangeEvent(stateChangeCallback_, publicHandle_, state_,
                                       DatatypeResult::CREATE_SUCCEEDED);
      break;
    case ExtendedState::LOCAL_DELETING:
      if (unit.hasDelete()) {
        // An intermediate step: if the same unit confirms the delete, updateStateLast goes on to
        // MEMORY_ONLY.
        state_ = ExtendedState::DELETING;
        reply.rewriteSnapshot = true;
      }
      break;
    case ExtendedState::ATTACHED:
    case ExtendedState::DETACHING:
      // After a detach nothing more will be sent, so the queued operations are taken out.
      if (unit.hasDetach()) clearQueue(reply);
      break;
    default:
      break;
  }
}

void DatatypeImpl::applyOperations(OperationQueuePack& unit, ReplyState& reply) {
  // The content is going away, so received operations are not applied to it.
  if (state_ == ExtendedState::DELETING) return;
  const int clientNum = opId_.getClientNum();
  const OperationQueue& received = unit.getOperationQueue();
  for (const auto& operation : received) execute(operation, reply.param.get());
  Log::debug("[{}] {} applied {} operations", clientNum, key_, received.size());
  const int unitSequenceNum = unit.getCheckPoint().getSequenceNum();
  // Lifts the counter when the server has counted further, as after an attach set it to INT_MIN.
  // Otherwise new local operations would take numbers the server already considers used.
  if (opId_.getSequenceNum() < unitSequenceNum) {
    opId_.setSequenceNum(unitSequenceNum);
    Log::debug("[{}] {} restored sequence number to {}", clientNum, key_, unitSequenceNum);
  }
  // One event covers the whole unit, and a snapshot without further operations is enough to raise
  // it.
  if (!received.empty() || !reply.applied.empty()) {
    reply.events.addUpdateEvent(updateCallback_, reply.param);
  }
}

void DatatypeImpl::updateStateLast(OperationQueuePack& unit, ReplyState& reply) {
  // Without the server's confirmation the state stays DELETING and the next request asks again.
  if (state_ == ExtendedState::DELETING && unit.hasDelete()) {
    state_ = ExtendedState::MEMORY_ONLY;
    reply.rewriteSnapshot = true;
    reply.events.addStateChangeEvent(stateChangeCallback_, publicHandle_, state_,
                                     DatatypeResult::DELETE_SUCCEEDED);
    return;
  }
  if (state_ == ExtendedState::DETACHING && unit.hasDetach()) {
    state_ = ExtendedState::MEMORY_ONLY;
    reply.rewriteSnapshot = true;
    reply.events.addStateChangeEvent(stateChangeCallback_, publicHandle_, state_,
                                     DatatypeResult::DETACH_SUCCEEDED);
    return;
  }
  const short epoch = unit.getEpoch();
  if (epoch > opId_.getEpoch()) {
    // The epoch is a short that starts at its minimum; adding 32768 makes the log count from 0.
    Log::debug("[{}] '{}' updates epoch {} -> {}", opId_.getClientNum(), key_,
               static_cast<int>(opId_.getEpoch()) + 32768, static_cast<int>(epoch) + 32768);
    opId_.setEpoch(epoch);
    // Subtracting 4 must stay within short: -32764 gives -32768, the lowest value, and anything
    // smaller would wrap to a large positive epoch.
    if (static_cast<int>(epoch) >= -32764) {
      // Uses the same distance of 4 as the replay after a snapshot: at epoch 10 compaction is
      // given 6, and local operations of epoch 6 or older are no longer replayed.
      performCompaction(static_cast<short>(static_cast<int>(epoch) - 4), reply.param.get());
    }
    // Makes persistReply store the new epoch and the compacted content as a whole.
    reply.rewriteSnapshot = true;
  }
}

}  // namespace tesslet
