// DatatypeImpl, local side: plumbing, queries, the TaskLock, the write path
// behind store, the lifecycle entry points and the property changes. The
// sync side (replies, replay, events) is in DatatypeImplSync.cpp.
//
// Every refusal is a return value with a log line on the logger "Datatype"
// that starts with the client number in brackets and the key; nothing here
// throws for a refused request.
#include "engine/DatatypeImpl.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

#include <tesslet/Config.h>

#include "core/Logger.h"
#include "engine/CallbackManager.h"
#include "engine/OperationCreate.h"
#include "engine/OperationDelete.h"
#include "engine/OperationProperty.h"

namespace tesslet {

namespace {
using Log = Logger<DatatypeImpl>;
using Lock = std::lock_guard<DatatypeImpl::Mutex>;

// setMaxHistorySize writes this entry and getMaxHistorySize reads it back. The entry travels
// inside the packed property, so with another string here, limits stored earlier would no longer
// be found and would read as 0.
constexpr const char* kMaxHistorySizeKey = "maxHisSize";

// Leaves the datatype lock, whatever depth the thread holds it at, for the
// length of one storage call, and takes it back at the same depth.
class DatatypeLockWindow {
 public:
  // mutex_ is declared before depth_, and releaseAll returns the number of holds it gave up. A
  // single unlock would not do: a write made from inside another hold has depth 2, and readers
  // would stay blocked at depth 1.
  explicit DatatypeLockWindow(DatatypeImpl::Mutex& mutex)
      : mutex_(mutex), depth_(mutex.releaseAll()) {}
  // Runs when the storage call throws as well, so the scoped holds further up the stack still find
  // the lock at the depth they expect to release.
  ~DatatypeLockWindow() { mutex_.reacquire(depth_); }
  // A copy would take the lock back a second time, and nobody would release that hold.
  DatatypeLockWindow(const DatatypeLockWindow&) = delete;
  DatatypeLockWindow& operator=(const DatatypeLockWindow&) = delete;

 private:
  DatatypeImpl::Mutex& mutex_;
  int depth_;
};

}  // namespace

// ---- Locks -----------------------------------------------------------------------

void DatatypeImpl::lockInOrder(Mutex& gate, Mutex& mutex) {
#ifndef NDEBUG
  // A writer that holds the gate and waits for the datatype lock after its
  // store would wait for this thread for ever.
  if (mutex.heldByThisThread() && !gate.heldByThisThread()) {
    std::fputs("tesslet: the write gate was asked for under the datatype lock alone\n", stderr);
    std::abort();
  }
#endif
  // Both mutexes are recursive, so a nested hold, such as remove calling updateState, only raises
  // their depth. The debug check lets it pass because the gate is already held by this thread.
  gate.lock();
  mutex.lock();
}

// A const object is enough because both mutexes are mutable members.
DatatypeImpl::ChangeLock::ChangeLock(const DatatypeImpl& impl)
    : gate_(impl.gate_), mutex_(impl.mutex_) {
  lockInOrder(gate_, mutex_);
}

// Released in reverse order, so that this thread at no moment holds the datatype lock without the
// gate.
DatatypeImpl::ChangeLock::~ChangeLock() {
  mutex_.unlock();
  gate_.unlock();
}

DatatypeImpl::TaskLock::TaskLock(DatatypeImpl& impl)
    : impl_(impl), gate_(impl.gate_), mutex_(impl.mutex_), owns_(false), stored_(false) {
  lockInOrder(gate_, mutex_);
  owns_ = true;
}

DatatypeImpl::TaskLock::~TaskLock() {
  unlock();
}

// With nothing stored this is a plain release. Otherwise it copies what the sync request needs,
// releases both locks and then calls the helper.
void DatatypeImpl::TaskLock::unlock() {
  if (!owns_) return;
  if (!stored_) {
    owns_ = false;
    mutex_.unlock();
    gate_.unlock();
    return;
  }
  // Everything the sync request needs is read while the lock is still held.
  std::shared_ptr<DatatypeHelper> helper = impl_.datatypeHelper_;
  // This strong handle keeps the datatype, and with it impl_, alive until the function returns.
  // Another thread may drop its own handle as soon as the locks are free.
  std::shared_ptr<Datatype> datatype = impl_.getSharedHandle();
  const bool memoryOnly = impl_.state_ == ExtendedState::MEMORY_ONLY;
  // Both flags are cleared before the locks go, so the destructor after an early unlock() returns
  // at the first test and asks for no second sync.
  stored_ = false;
  owns_ = false;
  mutex_.unlock();
  gate_.unlock();
  if (!helper || memoryOnly || !datatype) return;
  // Runs from a destructor: a failing helper must not end the process.
  try {
    helper->requireSync(datatype);
  } catch (const std::exception& e) {
    // Only the wake-up is lost here: the operation is already stored and still in the queue.
    Log::error("[{}] {} could not ask for a sync: {}", impl_.getClientNum(), impl_.key_, e.what());
  }
}

// ---- Construction and plumbing -----------------------------------------------

DatatypeImpl::DatatypeImpl(const std::string& key, Datatype* publicHandle)
    : key_(key), publicHandle_(publicHandle) {}

DatatypeImpl::~DatatypeImpl() {
  Log::trace("[{}] {} is being destructed", opId_.getClientNum(), key_);
}

// This hook and performCompaction have empty bodies, unlike the pure virtual ones, so a kind with
// nothing to complete or compact need not override them.
void DatatypeImpl::finalizeParam(BaseUpdateParam*) {}

void DatatypeImpl::performCompaction(short, BaseUpdateParam*) {}

// Like the getters below, returns a copy made under the lock, so the caller's value does not
// change when another thread writes the field.
UUID DatatypeImpl::getUuid() const {
  Lock lock(mutex_);
  return uuid_;
}

void DatatypeImpl::setUuid(const UUID& uuid) {
  Lock lock(mutex_);
  uuid_ = uuid;
}

int DatatypeImpl::getDatatypeId() const {
  Lock lock(mutex_);
  return datatypeId_;
}

void DatatypeImpl::setDatatypeId(int datatypeId) {
  Lock lock(mutex_);
  datatypeId_ = datatypeId;
}

void DatatypeImpl::setHelper(std::shared_ptr<DatatypeHelper> helper) {
  Lock lock(mutex_);
  datatypeHelper_ = std::move(helper);
}

// The returned handle keeps the helper alive for the caller even if close drops the datatype's own
// reference meanwhile.
std::shared_ptr<DatatypeHelper> DatatypeImpl::getHelper() const {
  Lock lock(mutex_);
  return datatypeHelper_;
}

void DatatypeImpl::setTypeInfo(const TypeInfo& typeInfo) {
  Lock lock(mutex_);
  typeInfo_ = typeInfo;
}

DatatypeProperty DatatypeImpl::getAcl() const {
  Lock lock(mutex_);
  return property_;
}

void DatatypeImpl::setAcl(const std::vector<char>& property) {
  // Decoding comes before the lock: damaged bytes throw while property_ is untouched, and readers
  // do not wait for the decoding.
  DatatypeProperty decoded = DatatypeProperty::create(property);
  Lock lock(mutex_);
  property_ = std::move(decoded);
}

void DatatypeImpl::setProperty(const DatatypeProperty& property) {
  Lock lock(mutex_);
  property_ = property;
}

// Takes ownership of callback, which must come from new and must not be handed over twice. Null
// removes the current one. After the swap, owned holds the previous callback; being declared
// before the lock, it is let go after the lock is released, so a callback's destructor does not
// run under it. The two setters below work the same way.
void DatatypeImpl::setUpdateCallback(BaseUpdateCallback* callback) {
  std::shared_ptr<BaseUpdateCallback> owned(callback);
  Lock lock(mutex_);
  updateCallback_.swap(owned);
}

void DatatypeImpl::setStateChangeCallback(BaseStateChangeCallback* callback) {
  std::shared_ptr<BaseStateChangeCallback> owned(callback);
  Lock lock(mutex_);
  stateChangeCallback_.swap(owned);
}

void DatatypeImpl::setErrorCallback(BaseErrorCallback* callback) {
  std::shared_ptr<BaseErrorCallback> owned(callback);
  Lock lock(mutex_);
  errorCallback_.swap(owned);
}

ExtendedState DatatypeImpl::getState() const {
  Lock lock(mutex_);
  return state_;
}

const char* DatatypeImpl::getStateAsString() const {
  // The namespace qualifier is needed because the member of the same name hides the free function.
  return tesslet::getStateAsString(getState());
}

int DatatypeImpl::getClientNum() const {
  Lock lock(mutex_);
  return opId_.getClientNum();
}

void DatatypeImpl::setClientNum(int clientNum) {
  Lock lock(mutex_);
  opId_.setClientNum(clientNum);
}

OperationId DatatypeImpl::getOpId() const {
  Lock lock(mutex_);
  return opId_;
}

void DatatypeImpl::setOpId(const OperationId& opId) {
  Lock lock(mutex_);
  opId_ = opId;
}

CheckPoint DatatypeImpl::getCheckPoint() const {
  Lock lock(mutex_);
  return checkPoint_;
}

void DatatypeImpl::setCheckPoint(const CheckPoint& checkPoint) {
  Lock lock(mutex_);
  checkPoint_ = checkPoint;
}

CheckPoint DatatypeImpl::getServerCheckPoint() const {
  Lock lock(mutex_);
  return serverCheckPoint_;
}

OperationQueue DatatypeImpl::getOperationQueue() const {
  Lock lock(mutex_);
  return queue_;
}

bool DatatypeImpl::isWorking() const {
  return getState() == ExtendedState::ATTACHED;
}

bool DatatypeImpl::isRemoving() const {
  // The state is read once, so both comparisons judge the same value even when another thread
  // changes it in between.
  const ExtendedState state = getState();
  return state == ExtendedState::LOCAL_DELETING || state == ExtendedState::DELETING;
}

bool DatatypeImpl::isDetaching() const {
  return getState() == ExtendedState::DETACHING;
}

bool DatatypeImpl::isCompleteState() const {
  // MEMORY_ONLY is the state that close, and remove after a key conflict, leave behind.
  return getState() == ExtendedState::MEMORY_ONLY;
}

void DatatypeImpl::updateClientNum(int clientNum) {
  ChangeLock lock(*this);
  if (opId_.getClientNum() == clientNum) return;
  opId_.setClientNum(clientNum);
  // Queued operations were stamped with the old number. They are renumbered along with opId_ so
  // that they agree with the ids that later writes receive.
  queue_.updateClientNum(clientNum);
}

// The owner is set even when the number is unchanged, because the early return is inside
// updateClientNum. Its nested ChangeLock only raises the depth, so readers see both changes
// together.
void DatatypeImpl::updateClientNumAndOwner(int clientNum, const UUID& owner) {
  ChangeLock lock(*this);
  property_.setOwner(owner);
  updateClientNum(clientNum);
}

std::uint64_t DatatypeImpl::getOperationLimit() const {
  // The configured limit is positive; a negative one would allow nothing.
  const int limit = Config::getMaxOperationQueueSize();
  // Cast directly, -1 would become 2^64 - 1 and lift the limit altogether. With 0, an operation of
  // any size above zero is refused.
  return limit < 0 ? 0 : static_cast<std::uint64_t>(limit);
}

int DatatypeImpl::getEpochToBeCompacted() const {
  Lock lock(mutex_);
  // The result is negative for a young datatype: epoch 10 gives 6, epoch 2 gives -2.
  return static_cast<int>(opId_.getEpoch()) - 4;
}

bool DatatypeImpl::updateDatatype() {
  Lock lock(mutex_);
  std::shared_ptr<DatatypeHelper> helper = datatypeHelper_;
  if (!helper) return false;
  std::shared_ptr<Datatype> datatype = getSharedHandle();
  // Also false when no shared handle holds the datatype, since the helper can only be given a
  // shared one.
  return datatype && helper->updateDatatype(datatype);
}

// The handle is taken by value: the helper receives it by non-const reference, and whatever it
// does to it stays in this copy. A missing helper or handle answers false without an error event.
bool DatatypeImpl::rollBack(std::shared_ptr<DatatypeHelper> helper,
                            std::shared_ptr<Datatype> datatype) {
  if (!helper || !datatype) return false;
  if (helper->rollback(datatype)) return true;
  reportError(Datatype::DATABASE_ERROR);
  return false;
}

void DatatypeImpl::reportError(Datatype::ErrorCode code) {
  CallbackManager events;
  {
    Lock lock(mutex_);
    events.addErrorEvent(errorCallback_, publicHandle_, code);
  }
  // The event is collected under the lock but started after it is released, so application code is
  // not run from inside the lock.
  events.invokeCallback();
}

KeyConflictResolver DatatypeImpl::getKeyConflictResolver() {
  Lock lock(mutex_);
  return KeyConflictResolver(publicHandle_->getSharedPtr());
}

std::string DatatypeImpl::toString(const char* indent, bool verbose) const {
  // Held for the whole text, so the state, the id and the replica printed by doToString belong to
  // the same moment.
  Lock lock(mutex_);
  const std::string in = std::string(indent) + "\t";
  return fmt::format(
      "{} [\n{}Type : {}\n{}Id : {}\n{}Owner : {}\n{}State : {}\n{}UUID : {}\n{}OpId : {}\n{}CP : "
      "{}\n{}{}\n{}]",
      key_, in, getTypeAsString(), in, datatypeId_, in, property_.getOwner().toString(), in,
      tesslet::getStateAsString(state_), in, uuid_.toString(), in, opId_.toString(), in,
      checkPoint_.toString(), in, doToString(indent, verbose), indent);
}

std::shared_ptr<Datatype> DatatypeImpl::getSharedHandle() const {
  if (publicHandle_ == nullptr) return nullptr;
  // weak_from_this().lock() gives an empty handle instead of throwing when no shared_ptr owns the
  // public handle. Callers treat the empty handle as a failure.
  return publicHandle_->weak_from_this().lock();
}

OperationId DatatypeImpl::getNextOperationId() const {
  Lock lock(mutex_);
  // Only the copy advances, so repeated calls give the same id until a write is stored.
  OperationId next = opId_;
  ++next;
  return next;
}

Timestamp DatatypeImpl::getNextTimestamp() const {
  // Under a TaskLock this matches the id storeOperation assigns next, because the gate keeps other
  // writers from advancing opId_ in between.
  return getNextOperationId().toTimestamp();
}

// ---- Write path ----------------------------------------------------------------

Datatype::ErrorCode DatatypeImpl::storeOperation(TaskLock& lock,
                                                 const std::shared_ptr<Operation>& operation) {
  if (!operation->doIsApplicable(state_)) return Datatype::NOT_APPLICABLE;
  // Both sizes are unsigned 64-bit; the sum of a queue's sizes cannot come
  // near 2^64, so it does not wrap.
  if (operation->doSize() + queue_.getContentSize() > getOperationLimit()) {
    // Reaching the limit exactly is allowed: with a limit of 1000 and 900 queued, a size of 100
    // passes and 101 is refused.
    return Datatype::OPERATION_LIMIT_EXCEEDED;
  }
  // The new id stays in a local until the store succeeds. Readers during the window see the old
  // opId_, and after a failure the next write uses the same id again.
  OperationId next = opId_;
  ++next;
  operation->setOperationId(next);
  operation->setDatatypeState(state_);
  // The helper and the row id are copied before the window opens, because setHelper and
  // setDatatypeId need only the datatype lock and could run during it. The callers have already
  // checked that the helper is set.
  std::shared_ptr<DatatypeHelper> helper = datatypeHelper_;
  const int datatypeId = datatypeId_;
  bool stored = false;
  {
    // Readers go on while the record is written; the gate keeps every
    // other change out, so opId, queue and replica are as they were after.
    DatatypeLockWindow window(mutex_);
    stored = helper->storeOperation(datatypeId, operation);
  }
  if (!stored) return Datatype::DATABASE_ERROR;
  opId_ = next;
  queue_.put(operation);
  // Makes the release of the TaskLock ask for a sync.
  lock.markStored();
  return Datatype::OK;
}

Datatype::ErrorCode DatatypeImpl::storeLifecycleOperation(
    TaskLock& lock, ExtendedState next, const std::shared_ptr<Operation>& operation) {
  if (operation->doSize() + queue_.getContentSize() > getOperationLimit()) {
    return Datatype::OPERATION_LIMIT_EXCEEDED;
  }
  // Here the fields change before the store, the reverse of storeOperation: the helper writes the
  // row from the datatype itself, so state and id must already hold their new values. The datatype
  // lock is therefore kept throughout, and the old state is saved for a failure.
  const ExtendedState previous = state_;
  state_ = next;
  ++opId_;
  operation->setOperationId(opId_);
  operation->setDatatypeState(next);
  std::shared_ptr<DatatypeHelper> helper = datatypeHelper_;
  std::shared_ptr<Datatype> datatype = getSharedHandle();
  if (!datatype || !helper->updateDatatypeAndStoreOperation(datatype, operation)) {
    // Undoes the increment above, so the id is free for the next attempt. The operation has not
    // been queued yet.
    --opId_;
    state_ = previous;
    return Datatype::DATABASE_ERROR;
  }
  queue_.put(operation);
  lock.markStored();
  return Datatype::OK;
}

// ---- Lifecycle -------------------------------------------------------------------

bool DatatypeImpl::createWith(Permission permission, ExtendedState next, const char* refusal) {
  TaskLock lock(*this);
  const int clientNum = opId_.getClientNum();
  if (state_ != ExtendedState::UNDEFINED) {
    // refusal is a format string that receives client number, key and state name, in that order,
    // so each caller's text must match.
    Log::debug(refusal, clientNum, key_, tesslet::getStateAsString(state_));
    return false;
  }
  std::shared_ptr<DatatypeHelper> helper = datatypeHelper_;
  if (!helper) return false;
  if (helper->isAnonymous()) {
    Log::debug("[{}] {} is unable to be created because user is anonymous", clientNum, key_);
    return false;
  }
  DatatypeProperty property(helper->getUserUuid());
  // The lowest timestamp makes the initial access older than any later change, which
  // updatePublicAccess stamps from the operation id.
  property.setPublicAccess(permission, Timestamp::minTimestamp());
  // Must come before the store: the permission check in updateDatatypeAndStoreOperation judges
  // this property, and the user needs write permission in it.
  property_ = property;
  // The Create record carries the whole replica and the packed property, so what the datatype
  // holds at this moment goes with it.
  const Datatype::ErrorCode code = updateDatatypeAndStoreOperation<OperationCreate>(
      lock, next, doPackSnapshot(), property.pack());
  if (code != Datatype::OK) {
    Log::warn("[{}] {} encountered error while storing Create operation", clientNum, key_);
    return false;
  }
  return true;
}

bool DatatypeImpl::create(Permission permission) {
  return createWith(permission, ExtendedState::LOCALLY_STORED,
                    "[{}] {} is unable to be created because it's in {} state");
}

bool DatatypeImpl::attachOrCreate(Permission permission) {
  return createWith(permission, ExtendedState::ATTACHING_OR_CREATING,
                    "[{}] {} is unable to be attached or created because it's in {} state");
}

// The state decides the route: ATTACHED and LOCALLY_STORED store a Delete record and wait in a
// deleting state, KEY_CONFLICT is dropped without a record, and other states are refused.
bool DatatypeImpl::remove() {
  TaskLock lock(*this);
  const int clientNum = opId_.getClientNum();
  Datatype::ErrorCode code;
  switch (state_) {
    case ExtendedState::ATTACHED:
      code = updateDatatypeAndStoreOperation<OperationDelete>(lock, ExtendedState::DELETING);
      break;
    case ExtendedState::LOCALLY_STORED:
      code = updateDatatypeAndStoreOperation<OperationDelete>(lock, ExtendedState::LOCAL_DELETING);
      break;
    case ExtendedState::KEY_CONFLICT:
      // updateState takes both locks again inside this TaskLock. No operation is stored, so the
      // release asks for no sync.
      return updateState(ExtendedState::MEMORY_ONLY);
    default:
      Log::debug("[{}] {} is unable to be deleted because it's in {} state", clientNum, key_,
                 tesslet::getStateAsString(state_));
      return false;
  }
  if (code != Datatype::OK) {
    Log::warn("[{}] {} encountered error while deleting datatype", clientNum, key_);
    return false;
  }
  return true;
}

bool DatatypeImpl::updateKey(const std::string& newKey) {
  ChangeLock lock(*this);
  const int clientNum = opId_.getClientNum();
  if (state_ != ExtendedState::KEY_CONFLICT) {
    Log::warn("[{}] {} is not in key conflict state. Ignore renaming request", clientNum, key_);
    return false;
  }
  if (newKey.empty() || newKey == key_) {
    Log::warn(
        "[{}] {} is unable to change key. because newKey is empty or same as the previous one",
        clientNum, key_);
    return false;
  }
  std::shared_ptr<DatatypeHelper> helper = datatypeHelper_;
  std::shared_ptr<Datatype> datatype = getSharedHandle();
  if (!helper || !datatype) return false;
  const std::string oldKey = key_;
  const ExtendedState oldState = state_;
  // Key and state change before rename, so the helper finds the new values in the datatype. If it
  // fails, both are put back below, still under the same lock, and readers do not see the attempt.
  key_ = newKey;
  state_ = ExtendedState::LOCALLY_STORED;
  if (helper->rename(datatype, oldKey, newKey)) return true;
  key_ = oldKey;
  state_ = oldState;
  return false;
}

bool DatatypeImpl::transitState(ExtendedState expected, ExtendedState next) {
  ChangeLock lock(*this);
  // The test and the change happen under one hold of the gate, so of two threads calling attach at
  // once only one finds UNDEFINED and goes on.
  if (state_ == expected) return updateState(next);
  Log::debug(
      "[{}] {} is unable to transit to {} state. exptected current state is {} but now is {}",
      opId_.getClientNum(), key_, tesslet::getStateAsString(next),
      tesslet::getStateAsString(expected), tesslet::getStateAsString(state_));
  return false;
}

bool DatatypeImpl::updateState(ExtendedState next) {
  ChangeLock lock(*this);
  std::shared_ptr<DatatypeHelper> helper = datatypeHelper_;
  std::shared_ptr<Datatype> datatype = getSharedHandle();
  if (!helper || !datatype) return false;
  const ExtendedState previous = state_;
  // Set before the call because updateDatatype stores the row from the fields. A failed store
  // restores the previous state.
  state_ = next;
  if (!helper->updateDatatype(datatype)) {
    state_ = previous;
    return false;
  }
  // A datatype in either of these states has nothing to send. For the others requireSync is called
  // with both locks still held, unlike in TaskLock::unlock.
  if (next != ExtendedState::KEY_CONFLICT && next != ExtendedState::MEMORY_ONLY) {
    helper->requireSync(datatype);
  }
  return true;
}

void DatatypeImpl::close() {
  // Declared before the lock, so it is destroyed after it. If this was the last reference, the
  // helper's destructor runs outside both locks.
  std::shared_ptr<DatatypeHelper> released;
  ChangeLock lock(*this);
  if (state_ == ExtendedState::MEMORY_ONLY) return;
  state_ = ExtendedState::MEMORY_ONLY;
  // Without a helper, later writes change memory only and the permission queries answer true. A
  // second close returns above.
  released.swap(datatypeHelper_);
}

// ---- Property ----------------------------------------------------------------------

Permission DatatypeImpl::getPublicAccess() const {
  Lock lock(mutex_);
  return property_.getPublicAccess().getPermission();
}

bool DatatypeImpl::updatePublicAccess(Permission permission) {
  TaskLock lock(*this);
  DatatypeProperty delta;
  // The delta holds this one setting only; updateProperty merges it over the current property.
  delta.setPublicAccess(permission, getNextTimestamp());
  return updateProperty(lock, delta);
}

long long DatatypeImpl::getMaxHistorySize() const {
  Lock lock(mutex_);
  const DatatypeConfig::Entry* entry = property_.getConfig().find(kMaxHistorySizeKey);
  // A missing or empty entry reads as 0, as does text with a non-digit or a value above the int
  // range.
  if (entry == nullptr || entry->first.empty()) return 0;
  long long value = 0;
  for (const char c : entry->first) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // Tested after each digit, so value is at most 2147483647 before the next multiplication and
    // the long long cannot overflow. "2147483647" is returned as is, while "2147483648" gives 0.
    if (value > std::numeric_limits<int>::max()) return 0;
  }
  return value;
}

bool DatatypeImpl::setMaxHistorySize(std::uint64_t size) {
  // Both bounds are inclusive, and a size outside them is refused before any lock is taken.
  if (size < Config::getMinHistoryCountLimit() || size > Config::getMaxHistoryCountLimit()) {
    return false;
  }
  TaskLock lock(*this);
  DatatypeProperty delta;
  delta.updateConfig(kMaxHistorySizeKey, std::to_string(size), getNextTimestamp());
  return updateProperty(lock, delta);
}

bool DatatypeImpl::hasReadPermission() const {
  Lock lock(mutex_);
  if (!datatypeHelper_) return true;
  return property_.hasPermission(datatypeHelper_->getUserUuid(), Permission::READ);
}

bool DatatypeImpl::hasWritePermission() const {
  Lock lock(mutex_);
  if (!datatypeHelper_) return true;
  return property_.hasPermission(datatypeHelper_->getUserUuid(), Permission::READ_WRITE);
}

// Merges in memory only: unlike updateProperty, it checks no permission and stores no operation.
bool DatatypeImpl::applyProperty(const DatatypeProperty& delta) {
  ChangeLock lock(*this);
  return property_.apply(delta);
}

bool DatatypeImpl::updateProperty(TaskLock& lock, const DatatypeProperty& delta) {
  DatatypeProperty merged = property_;
  // The merge is tried on a copy, so a delta that apply refuses leaves property_ as it was and no
  // operation is made.
  if (!merged.apply(delta)) return false;
  // Nothing is stored in this case, so the merged property is taken at once, without a permission
  // check.
  if (state_ == ExtendedState::MEMORY_ONLY || !datatypeHelper_) {
    property_ = std::move(merged);
    return true;
  }
  // Permission is judged by the property as it stands before the change, so
  // that a change cannot grant its own author the right to make it.
  if (!property_.hasPermission(datatypeHelper_->getUserUuid(), Permission::READ_WRITE)) {
    Log::debug("[{}] {} has no write permission to change its property", opId_.getClientNum(),
               key_);
    return false;
  }
  // The merged property is taken only once the change is stored: readers
  // may look while it is.
  const Timestamp timestamp = getNextTimestamp();
  // Each refusal, whether by state, queue limit or storage, becomes a plain false; the error code
  // is not passed on.
  if (storeOperation(lock, std::make_shared<OperationProperty>(delta, timestamp)) != Datatype::OK) {
    return false;
  }
  property_ = std::move(merged);
  return true;
}

}  // namespace tesslet
