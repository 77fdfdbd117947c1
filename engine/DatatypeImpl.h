// DatatypeImpl: the engine object behind every datatype. The public handle
// (Datatype) owns one; each datatype kind derives its engine class from it
// (IntCounterImpl, RealCounterImpl, MapImpl, ...) and adds its replica. The
// engine holds what all kinds share: identity, the lifecycle state, the
// current operation id, the queue of local operations the service has not
// taken in, the check points, the access property, the callbacks and the
// datatype lock; it reaches storage and sync through a DatatypeHelper.
//
// Local writes (a kind's increase, put, ...): take a TaskLock, compute the
// change, take the element's Timestamp from getNextTimestamp() when the kind
// needs one, call store<Op>(lock, args...) and change the replica only when
// it answers Datatype::OK. store checks, in order: MEMORY_ONLY or no helper
// (OK, change in memory only), write permission, the state, the queue
// limit; then stamps the operation with the next id and stores it through
// the helper (failure: nothing changed, DATABASE_ERROR); only then does the
// datatype take that id and queue the operation. Releasing a TaskLock under
// which an operation was stored asks the helper for a sync after the locks
// are released.
//
// Sync side (DatatypeImplSync.cpp): hasUpdate / createOperationQueuePack
// build the request unit; applyPushPullReply applies a reply unit (errors,
// snapshot, remote operations, state transitions, epoch rise), persists it
// through the helper or rolls back, and runs the unit's events on a thread
// of their own; applyServerPushOnly records a server push; restore and
// replay re-apply stored operations at load.
//
// Locking: two fair recursive mutexes.
//  - The datatype lock (mutex_) guards every field here and the replica
//    fields of the kinds: every read takes it, and every change is made
//    while it is held.
//  - The write gate (gate_) is held by whoever changes the datatype, for
//    the whole change, database I/O included: TaskLock (local writes) and
//    ChangeLock (replies, execute, replay, restore, property merges,
//    client number, close, state and key changes, forEach, whose function
//    may write) take the gate first, then the datatype lock. Writers
//    therefore run one at a time, so operations are stamped and stored in
//    id order.
//  - A local write leaves the datatype lock, never the gate, while its
//    operation is being stored (storeOperation): readers go on reading the
//    replica as it was, and the write makes its change (id, queue, replica)
//    only after the store answered, back under the datatype lock. Nothing
//    else changes the datatype meanwhile, because every change holds the
//    gate. A reader thus never sees an unstored change, and its longest wait
//    is one write's in-memory part rather than a database round trip.
//  - Replies keep the datatype lock across their storage calls: a reply
//    changes the replica before it is stored (and rolls back on failure),
//    so letting readers in would show them changes that may vanish.
//    Lifecycle records and row updates likewise store what the fields
//    already say and keep the lock.
//  - Setters that take the datatype lock alone, or no lock (setState,
//    setOpId, setCheckPoint, setAcl, ...), are for loading (the object not
//    yet shared) and for code that already holds the gate. The one change
//    made without the gate is applyServerPushOnly's server check point,
//    which no write in its storage window reads, and which a reply reads
//    and puts back without ever leaving the datatype lock.
// Lock order: the datatype manager's lock, then a datatype's write gate,
// then its datatype lock, then the datatype map's lock; never two
// datatypes' locks at once, and never the gate after the datatype lock
// alone (debug builds stop on it). Callbacks run on event threads, never
// under either lock.
#pragma once

#include <tesslet/Datatype.h>
#include <tesslet/DatatypeCallbacks.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/FairRecursiveMutex.h"
#include "core/Logger.h"
#include "core/Timestamp.h"
#include "core/UUID.h"
#include "engine/CheckPoint.h"
#include "engine/DatatypeHelper.h"
#include "engine/DatatypeProperty.h"
#include "engine/ExtendedState.h"
#include "engine/Operation.h"
#include "engine/OperationId.h"
#include "engine/OperationQueue.h"
#include "engine/OperationQueuePack.h"
#include "engine/TypeInfo.h"

namespace tesslet {

class CallbackManager;

class DatatypeImpl {
 public:
  // The datatype lock and the write gate: recursive, and fair so that
  // readers are not starved by a thread that streams writes.
  using Mutex = util::FairRecursiveMutex;

  // A scoped hold of the write gate and the datatype lock, in that order:
  // what every change other than a local write takes.
  class ChangeLock {
   public:
    explicit ChangeLock(const DatatypeImpl& impl);
    ~ChangeLock();
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;

   private:
    Mutex& gate_;
    Mutex& mutex_;
  };

  // A scoped hold of the write gate and the datatype lock that every local
  // write takes. When an operation was stored under it, releasing it asks
  // the helper for a sync after both are released (unless the datatype is
  // MEMORY_ONLY).
  class TaskLock {
   public:
    explicit TaskLock(DatatypeImpl& impl);
    ~TaskLock();
    TaskLock(const TaskLock&) = delete;
    TaskLock& operator=(const TaskLock&) = delete;

    void markStored() { stored_ = true; }
    bool isStored() const { return stored_; }
    bool ownsLock() const { return owns_; }
    // Releases early (what the destructor would do); later calls do nothing.
    void unlock();

   private:
    DatatypeImpl& impl_;
    Mutex& gate_;
    Mutex& mutex_;
    bool owns_;
    bool stored_;
  };

  // key: the datatype's key; publicHandle: the handle that owns this object
  // (not owned here).
  DatatypeImpl(const std::string& key, Datatype* publicHandle);
  virtual ~DatatypeImpl();
  DatatypeImpl(const DatatypeImpl&) = delete;
  DatatypeImpl& operator=(const DatatypeImpl&) = delete;

  // ---- What each datatype kind implements -------------------------------
  virtual int getTypeNum() const = 0;
  // "IntCounter", "Map<std::string, int>", ...
  virtual std::string getTypeAsString() const = 0;
  // Replaces the replica with the one the snapshot bytes hold; fromService
  // is true for a Create/Snapshot operation's bytes, false for the stored
  // snapshot. param may be null. Throws DecodingException on damaged bytes.
  virtual void setSnapshot(const std::vector<char>& snapshot, BaseUpdateParam* param,
                           bool fromService) = 0;
  // Completes an update parameter after a reply was applied.
  virtual void finalizeParam(BaseUpdateParam* param);
  // Drops history no longer needed up to epoch.
  virtual void performCompaction(short epoch, BaseUpdateParam* param);
  virtual std::vector<char> doPackSnapshot() const = 0;
  virtual std::string doToString(const char* indent, bool verbose) const = 0;

  // ---- Identity and plumbing --------------------------------------------
  UUID getUuid() const;
  void setUuid(const UUID& uuid);
  // Changes only through updateKey (after a key conflict).
  const std::string& getKey() const { return key_; }
  int getDatatypeId() const;
  void setDatatypeId(int datatypeId);
  void setHelper(std::shared_ptr<DatatypeHelper> helper);
  std::shared_ptr<DatatypeHelper> getHelper() const;
  void setTypeInfo(const TypeInfo& typeInfo);
  const TypeInfo& getTypeInfo() const { return typeInfo_; }

  DatatypeProperty getAcl() const;
  // The property becomes the one the property bytes hold; throws
  // DecodingException (nothing changes) on damaged bytes.
  void setAcl(const std::vector<char>& property);
  void setProperty(const DatatypeProperty& property);

  void setUpdateCallback(BaseUpdateCallback* callback);
  void setStateChangeCallback(BaseStateChangeCallback* callback);
  void setErrorCallback(BaseErrorCallback* callback);

  ExtendedState getState() const;
  // A plain write: callers hold the lock or own the object alone.
  void setState(ExtendedState state) { state_ = state; }
  const char* getStateAsString() const;
  int getClientNum() const;
  // Sets the client number of the id only (used when rebuilding).
  void setClientNum(int clientNum);
  OperationId getOpId() const;
  void setOpId(const OperationId& opId);
  CheckPoint getCheckPoint() const;
  void setCheckPoint(const CheckPoint& checkPoint);
  CheckPoint getServerCheckPoint() const;
  // A copy of the queued local operations.
  OperationQueue getOperationQueue() const;

  bool isWorking() const;
  bool isRemoving() const;
  bool isDetaching() const;
  bool isCompleteState() const;

  void updateClientNum(int clientNum);
  void updateClientNumAndOwner(int clientNum, const UUID& owner);

  std::uint64_t getOperationLimit() const;
  int getEpochToBeCompacted() const;
  // The helper's updateDatatype for this datatype; false without a helper.
  bool updateDatatype();
  // After a reply that could not be applied: the helper sets the datatype
  // back to what storage holds. When it cannot, the datatype is MEMORY_ONLY
  // from now on (its writes answer OK but are neither stored nor synced), so
  // the error callback hears DATABASE_ERROR; false then.
  bool rollBack(std::shared_ptr<DatatypeHelper> helper, std::shared_ptr<Datatype> datatype);
  // The error callback, if set, gets code on an event thread of its own.
  void reportError(Datatype::ErrorCode code);
  // Throws std::bad_weak_ptr when no shared handle holds the datatype.
  KeyConflictResolver getKeyConflictResolver();
  std::string toString(const char* indent, bool verbose) const;

  Datatype* getPublicHandle() const { return publicHandle_; }
  // The public handle's shared handle; empty when none holds it.
  std::shared_ptr<Datatype> getSharedHandle() const;
  Mutex& getMutex() const { return mutex_; }
  Mutex& getGate() const { return gate_; }

  // The id store is about to assign (opId advanced once, opId unchanged),
  // and the Timestamp a write gives the element it changes. Hold the lock.
  OperationId getNextOperationId() const;
  Timestamp getNextTimestamp() const;

  // ---- Lifecycle ----------------------------------------------------------
  bool create(Permission permission);
  bool attachOrCreate(Permission permission);
  bool attach() { return transitState(ExtendedState::UNDEFINED, ExtendedState::ATTACHING); }
  bool detach() { return transitState(ExtendedState::ATTACHED, ExtendedState::DETACHING); }
  bool remove();
  bool updateKey(const std::string& newKey);
  bool transitState(ExtendedState expected, ExtendedState next);
  bool updateState(ExtendedState next);
  void close();

  // ---- Property -------------------------------------------------------------
  Permission getPublicAccess() const;
  bool updatePublicAccess(Permission permission);
  long long getMaxHistorySize() const;
  bool setMaxHistorySize(std::uint64_t size);
  // Without a helper: true (nothing to check against; writes stay in memory).
  bool hasReadPermission() const;
  bool hasWritePermission() const;
  bool applyProperty(const DatatypeProperty& delta);
  bool updateProperty(TaskLock& lock, const DatatypeProperty& delta);

  // ---- Local write path -----------------------------------------------------
  // Op is made from args only when the checks that need no operation pass.
  template <typename Op, typename... Args>
  Datatype::ErrorCode store(TaskLock& lock, Args&&... args) {
    if (state_ == ExtendedState::MEMORY_ONLY || !datatypeHelper_) return Datatype::OK;
    if (!property_.hasPermission(datatypeHelper_->getUserUuid(), Permission::READ_WRITE)) {
      return Datatype::NO_WRITE_PERMISSION;
    }
    return storeOperation(lock, std::make_shared<Op>(std::forward<Args>(args)...));
  }

  // A lifecycle record (Create, Delete) stored with the row, the state
  // becoming next. No applicability test and no MEMORY_ONLY shortcut.
  template <typename Op, typename... Args>
  Datatype::ErrorCode updateDatatypeAndStoreOperation(TaskLock& lock, ExtendedState next,
                                                      Args&&... args) {
    if (!datatypeHelper_) return Datatype::NOT_APPLICABLE;
    if (!property_.hasPermission(datatypeHelper_->getUserUuid(), Permission::READ_WRITE)) {
      return Datatype::NO_WRITE_PERMISSION;
    }
    return storeLifecycleOperation(lock, next, std::make_shared<Op>(std::forward<Args>(args)...));
  }

  // ---- Sync side (DatatypeImplSync.cpp) -------------------------------------
  bool hasUpdate() const;
  std::shared_ptr<OperationQueuePack> createOperationQueuePack();
  void applyServerPushOnly(const CheckPoint& checkPoint);
  // True when the unit was applied and stored. False (nothing of the unit
  // kept) when it could not be applied, verified or stored.
  bool applyPushPullReply(OperationQueuePack& unit);
  // Replays stored operations (those newer than the stored row, at load and
  // after a rollback) and asks for a sync when own ones are unsent. False
  // when one of them was refused or could not be applied: stored operations
  // never repeat or precede what the row holds, so the datatype disagrees
  // with its storage; replaying stops there and the caller must not use it.
  bool restore(const OperationList& operations);
  bool replay(const std::shared_ptr<Operation>& operation);
  bool execute(const std::shared_ptr<Operation>& operation, BaseUpdateParam* param);

 protected:
  mutable Mutex mutex_;  // the datatype lock
  mutable Mutex gate_;   // the write gate

 private:
  struct ReplyState;
  struct Backup;

  // Takes the gate, then the datatype lock; debug builds stop when the
  // caller holds the datatype lock without the gate.
  static void lockInOrder(Mutex& gate, Mutex& mutex);

  // The part of store after the permission check: whether the operation is
  // allowed in the state, the queue limit, stamping, storing (outside the
  // datatype lock, see above), queueing.
  Datatype::ErrorCode storeOperation(TaskLock& lock, const std::shared_ptr<Operation>& operation);
  Datatype::ErrorCode storeLifecycleOperation(TaskLock& lock, ExtendedState next,
                                              const std::shared_ptr<Operation>& operation);
  bool createWith(Permission permission, ExtendedState next, const char* refusal);

  bool handleError(OperationQueuePack& unit, ReplyState& reply);
  bool applySnapshotOperation(OperationQueuePack& unit, ReplyState& reply, bool notAttaching,
                              OperationList& replayed, OperationList& applied,
                              BaseUpdateParam* param);
  bool verifyOperations(OperationQueuePack& unit);
  void updateStateFirst(OperationQueuePack& unit, ReplyState& reply);
  void applyOperations(OperationQueuePack& unit, ReplyState& reply);
  void updateStateLast(OperationQueuePack& unit, ReplyState& reply);
  bool persistReply(OperationQueuePack& unit, ReplyState& reply);
  void rollbackReply(ReplyState& reply);
  // Checks that every operation of the unit is of this datatype's kind and
  // decodes the snapshot and property bytes it carries on a scratch object,
  // so that foreign operations and damaged bytes are refused before
  // anything changes.
  bool checkDecodable(const OperationQueuePack& unit) const;
  Backup takeBackup() const;
  void restoreBackup(Backup& backup, ReplyState& reply);
  // Empties the queue into reply.dequeued, so a failed reply can put it back.
  void clearQueue(ReplyState& reply);

  UUID uuid_;
  std::string key_;
  ExtendedState state_ = ExtendedState::UNDEFINED;
  OperationId opId_;
  OperationQueue queue_;
  CheckPoint checkPoint_;
  CheckPoint serverCheckPoint_;
  int datatypeId_ = -1;  // no row yet
  std::shared_ptr<DatatypeHelper> datatypeHelper_;
  std::shared_ptr<BaseUpdateCallback> updateCallback_;
  std::shared_ptr<BaseStateChangeCallback> stateChangeCallback_;
  std::shared_ptr<BaseErrorCallback> errorCallback_;
  TypeInfo typeInfo_;
  Datatype* publicHandle_;
  DatatypeProperty property_;
};

// The engine and every datatype kind derived from it log as "Datatype".
TESSLET_LOGGER_NAME(DatatypeImpl, "Datatype");

}  // namespace tesslet
