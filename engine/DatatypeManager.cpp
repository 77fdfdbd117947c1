// DatatypeManager: loading and restoring stored datatypes, handing them out,
// the helper operations over DatatypeStorage, and the two unit handlers.
//
// Two rules keep the map and storage telling the same story:
// - a datatype leaves the map only after its row is gone (a failed delete
//   leaves it registered and stored), and only the datatype registered
//   under a key is ever erased or renamed through it;
// - a unit reaches a datatype by key or by UUID, and a UUID entry only ever
//   names its own datatype's key: a service UUID held by another datatype
//   is refused, and a UUID change the engine did not keep is put back.
#include "engine/DatatypeManager.h"

#include <algorithm>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "client/AutoSync.h"
#include "client/Protocol.h"
#include "engine/DatatypeFactory.h"
#include "engine/DatatypeImpl.h"
#include "engine/DatatypeReplayerImpl.h"
#include "storage/Client.h"
#include "storage/DatatypeStorage.h"
#include "storage/StorageErrorCode.h"

namespace tesslet {

namespace {

using Log = Logger<DatatypeManager::Impl>;
using Lock = std::lock_guard<std::recursive_mutex>;
using DatatypeLock = std::lock_guard<DatatypeImpl::Mutex>;

// The datatype's key, read under its lock (a rename writes it there).
std::string keyOf(const Datatype& datatype) {
  const DatatypeImpl* impl = datatype.getImpl();
  DatatypeLock hold(impl->getMutex());
  // The copy is made while the lock is still held, so a rename on another thread cannot change the
  // string halfway through.
  return impl->getKey();
}

// The first stored operation that is not of the datatype's kind, or null.
std::shared_ptr<Operation> firstForeign(const DatatypeImpl& impl, const OperationList& operations) {
  // Used on load, for a replayer and in a rollback; each of them treats a hit as damaged data
  // rather than skipping the one record.
  for (const auto& operation : operations) {
    if (!operation->fits(impl)) return operation;
  }
  return nullptr;
}

}  // namespace

// ---- The handle --------------------------------------------------------------

DatatypeManager::DatatypeManager(std::shared_ptr<DatatypeStorage> storage, const ClientId& clientId,
                                 bool anonymous)
    : impl_(std::make_shared<Impl>(std::move(storage), clientId, anonymous)) {}

// Wraps an existing Impl, so several handles can share one manager.
DatatypeManager::DatatypeManager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool DatatypeManager::init() {
  return impl_->init();
}

DatatypeManager::DatatypeMap& DatatypeManager::getDatatypeMap() {
  return impl_->getDatatypeMap();
}

std::shared_ptr<Datatype> DatatypeManager::getDatatype(const std::string& key, int type,
                                                       const TypeInfo& typeInfo,
                                                       Datatype::ErrorCode& errorCode) {
  return impl_->getDatatype(key, type, typeInfo, errorCode);
}

std::shared_ptr<DatatypeReplayer> DatatypeManager::getDatatypeReplayer(const std::string& key,
                                                                       int type,
                                                                       const TypeInfo& typeInfo) {
  return impl_->getDatatypeReplayer(key, type, typeInfo);
}

void DatatypeManager::setAutoSync(std::shared_ptr<AutoSync> autoSync) {
  impl_->setAutoSync(std::move(autoSync));
}

std::shared_ptr<AutoSync> DatatypeManager::getAutoSync() const {
  return impl_->getAutoSync();
}

void DatatypeManager::setAnonymous(bool anonymous) {
  impl_->setAnonymous(anonymous);
}

bool DatatypeManager::updateClientId() {
  return impl_->updateClientId();
}

DatatypeManager::PushPullUnitHandler DatatypeManager::getPushPullUnitHandler() const {
  // A handler can outlive the manager in the hands of whoever received it. The weak pointer keeps
  // it from holding the manager alive, and a call after the manager is gone answers false.
  std::weak_ptr<Impl> weak = impl_;
  return [weak](int pushPullId, const std::vector<OperationQueuePack>& units) {
    // The strong reference lasts for the call, so the Impl cannot be destroyed while it applies
    // the reply.
    const std::shared_ptr<Impl> impl = weak.lock();
    return impl ? impl->applyPushPullReply(pushPullId, units) : false;
  };
}

DatatypeManager::ServerPushUnitHandler DatatypeManager::getServerPushUnitHandler() const {
  std::weak_ptr<Impl> weak = impl_;
  return [weak](const std::vector<OperationQueuePack>& units) {
    // As for replies, but a manager that is gone answers with an empty list: no datatype is
    // behind.
    const std::shared_ptr<Impl> impl = weak.lock();
    return impl ? impl->applyServerPush(units) : std::vector<std::shared_ptr<Datatype>>();
  };
}

DatatypeManager::PushPullHandler DatatypeManager::getPushPullHandler() const {
  return [units = getPushPullUnitHandler()](const std::shared_ptr<Protocol>& message) {
    // A null message or one of another type both give a null pointer here, and the handler answers
    // false without touching a datatype.
    const auto* reply = dynamic_cast<const ClientPushPullReply*>(message.get());
    return reply ? units(reply->getPushPullId(), reply->getOperationQueuePacks()) : false;
  };
}

DatatypeManager::ServerPushHandler DatatypeManager::getServerPushHandler() const {
  return [units = getServerPushUnitHandler()](const std::shared_ptr<Protocol>& message) {
    const auto* push = dynamic_cast<const ServerPushOnly*>(message.get());
    // A message that is not a server push names no datatype, so the list is empty.
    return push ? units(push->getOperationQueuePacks()) : std::vector<std::shared_ptr<Datatype>>();
  };
}

std::string DatatypeManager::toString(const std::string& indent) const {
  return impl_->toString(indent);
}

bool DatatypeManager::contains(const std::shared_ptr<Datatype>& datatype) const {
  return impl_->contains(datatype);
}

void DatatypeManager::notifyUpdate(const std::shared_ptr<Datatype>& datatype) {
  impl_->notifyUpdate(datatype);
}

void DatatypeManager::notifyUpdate(const std::string& key) {
  impl_->notifyUpdate(key);
}

void DatatypeManager::close() {
  impl_->close();
}

// ---- Lifecycle -----------------------------------------------------------------

DatatypeManager::Impl::Impl(std::shared_ptr<DatatypeStorage> storage, const ClientId& clientId,
                            bool anonymous)
    : clientId_(clientId), storage_(std::move(storage)), anonymous_(anonymous) {}

DatatypeManager::Impl::~Impl() {
  // Only datatypes that no longer hold this object as their helper can be
  // left here; closing them is what close() would have done.
  for (const auto& entry : map_.toMap()) entry.second->getImpl()->close();
  map_.clear();
}

int DatatypeManager::Impl::clientNum() const {
  return clientId_.getNum();
}

bool DatatypeManager::Impl::succeeded(int code) {
  // Recorded on success too, so lastCode_ shows the latest result passed through here and not the
  // last failure.
  lastCode_.store(code);
  return !hasDbError(code);
}

// Damage is confined to single datatypes, which are held back while the rest loads, and the answer
// is still true. False means that loading stopped partway.
bool DatatypeManager::Impl::init() {
  try {
    int code = kDbOk;
    DatatypeStorage::DamagedList damaged;
    const DatatypeStorage::DatatypeList loaded =
        storage_->loadAllDatatypes(clientId_.getId(), code, damaged);
    lastCode_.store(code);
    // Damaged rows come with the sound ones; any other failure (or damage
    // that storage could not pin on a row) leaves nothing to trust.
    if (!succeeded(code) && !(code == kDbCorrupt && !damaged.empty())) {
      Log::error("[{}] failed to load all datatypes. code : {}", clientNum(), code);
      return false;
    }
    for (const auto& entry : damaged) holdBack(entry.key, entry.reason);
    for (const auto& datatype : loaded) {
      // False from loadOne ends the whole load; a datatype that was merely held back comes back as
      // true.
      if (!loadOne(datatype)) return false;
    }
  } catch (const std::exception& e) {
    Log::error("[{}] failed to load all datatypes. code : {}", clientNum(), lastCode_.load());
    Log::error("[{}] loading stopped by an exception: {}", clientNum(), e.what());
    return false;
  }
  return true;
}

// Marks the key so that getDatatype refuses it, and leaves the row in storage alone. lastCode_ is
// set to kDbCorrupt so that damage stays visible even when init succeeds.
void DatatypeManager::Impl::holdBack(const std::string& key, const std::string& reason) {
  lastCode_.store(kDbCorrupt);
  damaged_.insert(key);
  Log::error("[{}] {} is damaged in the local database and is not loaded ({}). code : {}",
             clientNum(), key, reason, kDbCorrupt);
}

std::set<std::string> DatatypeManager::Impl::getDamagedKeys() const {
  Lock lock(mutex_);
  return damaged_;
}

// True means the load can go on, whether this datatype was registered, held back as damaged or
// deleted because it was MEMORY_ONLY. False means a failure that stops init. The checks come
// before the map entry, so most refused datatypes never appear in it.
bool DatatypeManager::Impl::loadOne(const std::shared_ptr<Datatype>& datatype) {
  DatatypeImpl* impl = datatype->getImpl();
  const int rowId = impl->getDatatypeId();
  const std::string& key = impl->getKey();  // nobody else reaches it yet
  const int num = clientNum();
  int code = kDbOk;
  // Returns false itself, so a failure is recorded, logged and returned in one statement.
  const auto failed = [&](int failure) {
    lastCode_.store(failure);
    Log::error("[{}] failed to load all datatypes. code : {}", num, failure);
    return false;
  };

  // Stored before the client was registered, and the renumbering did not
  // reach it (the process ended in between): it takes the registered
  // number and owner now, its own operations with it.
  if (impl->getClientNum() == ClientId::CLIENT_NUM_NOT_ASSIGNED &&
      num != ClientId::CLIENT_NUM_NOT_ASSIGNED) {
    // Must happen before the operations are read: replay compares their client number with the
    // datatype's, and own operations under the old number would be taken for another client's.
    impl->updateClientNumAndOwner(num, clientId_.getOwner());
    storage_->updateClientId(datatype, code);
    if (!succeeded(code)) return failed(code);
  }
  // The stored snapshot already covers everything up to its Lamport counter, so only later
  // operations are read and replayed.
  const OperationList operations =
      storage_->getOperationsAfterLamport(rowId, impl->getOpId().getLamport(), code);
  // Looked at before the general test, which would stop the whole load. Damaged operations cost
  // only this datatype.
  if (code == kDbCorrupt) {
    holdBack(key, "its operations are damaged");
    return true;
  }
  if (!succeeded(code)) return failed(code);
  // A record of another kind would reach the replica through an unchecked
  // cast: it is as damaged as a record that does not decode.
  if (const std::shared_ptr<Operation> foreign = firstForeign(*impl, operations)) {
    Log::error("[{}] {}({}) has a stored {} operation, which is of another datatype kind", num, key,
               impl->getUuid().toString(), foreign->getName());
    holdBack(key, "a stored operation of another datatype kind");
    return true;
  }
  // Two rows under one key: the second could never be reached, and its
  // UUID would lead to the first.
  if (map_.contains(key)) {
    Log::error("[{}] {}({}) is stored twice", num, key, impl->getUuid().toString());
    return failed(kDbCorrupt);
  }

  // Registered before the replay because restore may call requireSync, which wakes automatic sync
  // only for a key that is in the map.
  map_.insert(datatype);
  Log::trace("[{}] {}({}) is being loaded...", num, key, impl->getUuid().toString());
  // Gives the datatype a shared pointer to this object while the map holds the datatype. The two
  // keep each other alive until close() clears the map.
  impl->setHelper(shared_from_this());
  if (!impl->restore(operations)) {
    // Half replayed, it is neither what was stored nor what was written.
    impl->close();
    map_.erase(datatype);
    holdBack(key, "its operations do not replay");
    return true;
  }

  // A datatype that is MEMORY_ONLY after its replay should no longer have a row. Its deletion is
  // completed here, row first and map entry after.
  if (impl->getState() == ExtendedState::MEMORY_ONLY) {
    storage_->deleteDatatype(rowId, code);
    if (!succeeded(code)) {
      Log::error("[{}] failed to delete {}({}) from local database", num, key,
                 impl->getUuid().toString());
      return false;
    }
    if (!map_.erase(datatype)) {
      Log::error("[{}] {}({}) does not exist in the DatatypeMap", num, key,
                 impl->getUuid().toString());
      return false;
    }
  }
  return true;
}

// Returns the registered datatype or creates and stores a new one. Except for an unregistered
// kind, which throws, each null comes with an errorCode: NOT_APPLICABLE after close, TYPE_MISMATCH
// for a key in use by another kind, DATABASE_ERROR for a damaged key or a failed insert.
std::shared_ptr<Datatype> DatatypeManager::Impl::getDatatype(const std::string& key, int type,
                                                             const TypeInfo& typeInfo,
                                                             Datatype::ErrorCode& errorCode) {
  // Held from the lookup to the insert, so two threads that ask for the same new key get one
  // datatype and not two.
  Lock lock(mutex_);
  if (closed_) {
    Log::warn("[{}] unable to get {}: the client is closed", clientNum(), key);
    errorCode = Datatype::NOT_APPLICABLE;
    return nullptr;
  }
  // A new row would take the damaged one's key and write over its history.
  if (damaged_.count(key) != 0) {
    errorCode = Datatype::DATABASE_ERROR;
    return nullptr;
  }
  if (const DatatypeMapElement found = map_.find(key)) {
    // An existing key is handed out only for exactly the same type; it is not converted or
    // replaced.
    if (found->getTypeNum() != type || found->getTypeInfo() != typeInfo) {
      errorCode = Datatype::TYPE_MISMATCH;
      return nullptr;
    }
    return found.getDatatype();
  }
  // An unregistered combination throws UnregisteredDatatypeException, which
  // is the caller's to see.
  std::shared_ptr<Datatype> datatype =
      DatatypeFactory::getInstance().lookup(type, typeInfo)(key, &typeInfo);
  DatatypeImpl* impl = datatype->getImpl();
  // Entered before the row is written and taken out again if the insert fails, which leaves the
  // key free for another attempt.
  map_.insert(key, impl->getUuid(), datatype);
  // Type info and client number are set before insertDatatype, so that the row is written with
  // them.
  impl->setTypeInfo(typeInfo);
  impl->updateClientNum(clientNum());
  int code = kDbOk;
  const int rowId = storage_->insertDatatype(clientId_.getId(), datatype, code);
  if (!succeeded(code)) {
    map_.erase(datatype);
    Log::error("[{}] failed to store {}({}). code : {}", clientNum(), key,
               impl->getUuid().toString(), code);
    errorCode = Datatype::DATABASE_ERROR;
    return nullptr;
  }
  // The row id exists only after the insert. The helper comes last, so the datatype cannot try to
  // store an operation before it has a row to attach it to.
  impl->setDatatypeId(rowId);
  impl->setHelper(shared_from_this());
  return datatype;
}

// Works on a fresh copy from storage and not on the datatype in the map, so replaying its history
// does not touch what the application is using. A missing row, another type and a failed read all
// give null.
std::shared_ptr<DatatypeReplayer> DatatypeManager::Impl::getDatatypeReplayer(
    const std::string& key, int type, const TypeInfo& typeInfo) {
  Lock lock(mutex_);
  int code = kDbOk;
  std::shared_ptr<Datatype> stored;
  OperationList operations;
  const auto databaseFailure = [&] {
    Log::error(
        "[{}] failed to get DatatypeReplayer due to Database failure. code : {}. (Key : {}, Type "
        ": {}, TypeInfo : {})",
        clientNum(), code, key, type, typeInfo.toString());
    return nullptr;
  };
  try {
    stored = storage_->loadDatatype(clientId_.getId(), key, code);
    // A missing row with a good code is an ordinary answer and is not logged; only a real database
    // error is.
    if (!stored) return hasDbError(code) ? databaseFailure() : nullptr;
    const DatatypeImpl* impl = stored->getImpl();
    if (impl->getTypeNum() != type || impl->getTypeInfo() != typeInfo) {
      Log::error(
          "[{}] User requested Datatype (Key : {}, Type : {}, TypeInfo : {}) but actually (Type : "
          "{}, Typenfo : {})",
          clientNum(), key, type, typeInfo.toString(), impl->getTypeNum(),
          impl->getTypeInfo().toString());
      return nullptr;
    }
    // The whole history from the first operation, unlike loadOne, which reads only what is newer
    // than the snapshot.
    operations = storage_->getAllOperations(impl->getDatatypeId(), code);
    // A shorter history or a foreign record would replay something that
    // never happened.
    if (!hasDbError(code) && firstForeign(*impl, operations)) code = kDbCorrupt;
    if (hasDbError(code)) return databaseFailure();
  } catch (const std::exception& e) {
    Log::error(
        "[{}] An exception has occured while loading DatatypeReplayer from Database. code : {}. "
        "(Key : {}, Type : {}, TypeInfo : {})",
        clientNum(), code, key, type, typeInfo.toString());
    Log::error("[{}] {}", clientNum(), e.what());
    return nullptr;
  }
  if (stored->getState() == DatatypeState::UNDEFINED) {
    // A state left undefined is inferred from the history: one that begins with a create record
    // was made locally, anything else was waiting to attach.
    const bool created = !operations.empty() && operations.front()->isCreate();
    stored->getImpl()->setState(created ? ExtendedState::LOCALLY_STORED : ExtendedState::ATTACHING);
  }
  return std::make_shared<DatatypeReplayerImpl>(std::move(stored), std::move(operations));
}

bool DatatypeManager::Impl::updateClientId() {
  // Released after the serial lock: a handle here may be a datatype's last.
  std::map<std::string, std::shared_ptr<Datatype>> registered;
  const std::lock_guard<std::mutex> serial(serialMutex_);
  {
    // A datatype made from here on takes the new number when it is made.
    Lock lock(mutex_);
    registered = map_.toMap();
  }
  const int num = clientNum();
  const UUID owner = clientId_.getOwner();
  bool all = true;
  for (const auto& entry : registered) {
    DatatypeImpl* impl = entry.second->getImpl();
    impl->updateClientNumAndOwner(num, owner);
    int code = kDbOk;
    storage_->updateClientId(entry.second, code);
    if (!succeeded(code)) {
      Log::error("[{}] failed to store the client number of {}({}). code : {}", num, entry.first,
                 impl->getUuid().toString(), code);
      all = false;
    }
  }
  return all;
}

void DatatypeManager::Impl::close() {
  std::map<std::string, std::shared_ptr<Datatype>> registered;  // released after the serial lock
  const std::lock_guard<std::mutex> serial(serialMutex_);
  {
    Lock lock(mutex_);
    closed_ = true;
    registered = map_.toMap();
    map_.clear();
  }
  // Each waits for its datatype's gate, without the manager lock.
  for (const auto& entry : registered) entry.second->getImpl()->close();
}

bool DatatypeManager::Impl::contains(const std::shared_ptr<Datatype>& datatype) const {
  // Asks only whether the key is in use, even by another datatype. isRegistered below is the
  // stricter test.
  return datatype && map_.contains(keyOf(*datatype));
}

std::string DatatypeManager::Impl::toString(const std::string& indent) const {
  return map_.toString(indent);
}

bool DatatypeManager::Impl::isRegistered(const std::shared_ptr<Datatype>& datatype) const {
  // Compares the pointers, so a different datatype that now stands under the same key does not
  // count. The callers rely on this before they delete a row and a map entry.
  return map_.find(keyOf(*datatype)).getDatatype() == datatype;
}

// ---- Automatic sync ------------------------------------------------------------

void DatatypeManager::Impl::setAutoSync(std::shared_ptr<AutoSync> autoSync) {
  autoSync_.set(std::move(autoSync));
}

std::shared_ptr<AutoSync> DatatypeManager::Impl::getAutoSync() const {
  return autoSync_.get();
}

void DatatypeManager::Impl::wakeAutoSync() {
  // The handle is copied and the slot's mutex released before waking it.
  const std::shared_ptr<AutoSync> autoSync = autoSync_.get();
  // No automatic sync set is a normal case, and updates then wait for a sync from elsewhere.
  if (!autoSync) return;
  autoSync->notify();
}

void DatatypeManager::Impl::notifyUpdate(const std::shared_ptr<Datatype>&) {
  wakeAutoSync();
}

void DatatypeManager::Impl::notifyUpdate(const std::string& key) {
  // A key that was removed or never registered has nothing to send, so it does not wake the sync.
  if (map_.contains(key)) wakeAutoSync();
}

// ---- Unit handlers ---------------------------------------------------------------

bool DatatypeManager::Impl::applyPushPullReply(int pushPullId,
                                               const std::vector<OperationQueuePack>& units) {
  const std::lock_guard<std::mutex> serial(serialMutex_);
  try {
    // Units of one datatype form one group, kept in reply order; a unit
    // whose datatype is unknown now groups by what it names. The lookups
    // are made under the manager lock, which is released before any unit
    // waits for its datatype: a function that forEach runs under that
    // datatype's gate may ask the manager for a datatype meanwhile.
    struct Group {
      DatatypeMapElement element;  // empty: not registered
      std::vector<const OperationQueuePack*> units;
    };
    std::vector<Group> groups;
    {
      Lock lock(mutex_);
      Log::debug("[{}] Received PushPullReply #{}", clientNum(), pushPullId);
      std::map<const Datatype*, std::size_t> byDatatype;
      std::map<std::pair<std::string, UUID>, std::size_t> byName;
      for (const auto& unit : units) {
        DatatypeMapElement element = map_.find(unit.getKey(), unit.getUuid());
        const std::size_t next = groups.size();
        const std::size_t index =
            element
                ? byDatatype.emplace(element.getDatatype().get(), next).first->second
                : byName.emplace(std::make_pair(unit.getKey(), unit.getUuid()), next).first->second;
        if (index == next) groups.push_back(Group{std::move(element), {}});
        groups[index].units.push_back(&unit);
      }
    }

    std::vector<char> applied(groups.size(), 0);
    std::atomic<std::size_t> taken{0};
    const auto work = [&] {
      for (std::size_t i = taken++; i < groups.size(); i = taken++) {
        bool all = true;
        for (const OperationQueuePack* unit : groups[i].units) {
          try {
            OperationQueuePack copy = *unit;  // the engine takes operations out of it
            all = applyUnit(groups[i].element, copy) && all;
          } catch (const std::exception& e) {
            Log::error("[{}] failed to apply a unit of {}({}): {}", clientNum(), unit->getKey(),
                       unit->getUuid().toString(), e.what());
            all = false;
          } catch (...) {
            Log::error("[{}] failed to apply a unit of {}({})", clientNum(), unit->getKey(),
                       unit->getUuid().toString());
            all = false;
          }
        }
        applied[i] = all ? 1 : 0;
      }
    };
    std::vector<std::thread> workers;
    const std::size_t helpers = std::min(groups.size(), kMaxUnitTasks);
    for (std::size_t i = 1; i < helpers; ++i) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error& e) {
        // Fewer threads only means less at once: this one works through the rest.
        Log::warn("[{}] applies the reply with {} threads: {}", clientNum(), i, e.what());
        break;
      }
    }
    work();
    for (auto& worker : workers) worker.join();
    return std::all_of(applied.begin(), applied.end(), [](char ok) { return ok != 0; });
  } catch (const std::exception& e) {
    Log::error("[{}] failed to apply PushPullReply #{}: {}", clientNum(), pushPullId, e.what());
    return false;
  }
}

bool DatatypeManager::Impl::applyUnit(const DatatypeMapElement& element, OperationQueuePack& unit) {
  const int num = clientNum();
  if (!element) {
    Log::debug("[{}] {}({}) does not exist in TessletClient", num, unit.getKey(),
               unit.getUuid().toString());
    return true;
  }
  DatatypeImpl* impl = element.getImpl();
  const std::string& key = element.getKey();
  Log::debug("[{}] {} received {} ops.", num, key, unit.getOperationQueue().size());

  DatatypeImpl::ChangeLock hold(*impl);
  const UUID serviceUuid = unit.getUuid();
  const UUID localUuid = impl->getUuid();
  bool uuidMoved = false;
  const ExtendedState state = impl->getState();
  if (unit.hasAttach() &&
      (state == ExtendedState::ATTACHING || state == ExtendedState::ATTACHING_OR_CREATING)) {
    if (localUuid == serviceUuid) {
      Log::warn("[{}] UUID of {}({}) has already been updated", num, key, localUuid.toString());
    } else if (map_.updateUuid(localUuid, serviceUuid)) {
      uuidMoved = true;
    } else {
      // The engine would take the UUID all the same, and lookups by it would
      // then reach whichever datatype holds it in the map.
      const DatatypeMapElement holder = map_.find("", serviceUuid);
      if (holder && holder.getDatatype() != element.getDatatype()) {
        Log::error("[{}] {}({}) refused a unit: the service's UUID {} belongs to {}", num, key,
                   localUuid.toString(), serviceUuid.toString(), holder.getKey());
        return false;
      }
      Log::warn("[{}] failed to update UUID of {}({}) to {}", num, key, localUuid.toString(),
                serviceUuid.toString());
    }
  }
  bool applied = false;
  try {
    applied = impl->applyPushPullReply(unit);
  } catch (const std::exception& e) {
    // Whatever the engine changed before the exception was not stored: the
    // datatype goes back to what storage holds.
    Log::error("[{}] {}({}) failed to apply a unit: {}", num, key, impl->getUuid().toString(),
               e.what());
    std::shared_ptr<Datatype> datatype = element.getDatatype();
    impl->setUuid(localUuid);
    impl->rollBack(shared_from_this(), datatype);
  }
  // Not applied: the engine kept its UUID, and the map follows it back.
  if (uuidMoved && impl->getUuid() != serviceUuid) map_.updateUuid(serviceUuid, impl->getUuid());
  return applied;
}

std::vector<std::shared_ptr<Datatype>> DatatypeManager::Impl::applyServerPush(
    const std::vector<OperationQueuePack>& units) {
  // Looked up under the manager lock, which is released before any
  // datatype's lock is waited for (as in the reply handler).
  std::vector<std::pair<const OperationQueuePack*, DatatypeMapElement>> found;
  int num = 0;
  {
    Lock lock(mutex_);
    num = clientNum();
    for (const auto& unit : units) {
      try {
        DatatypeMapElement element = map_.find(unit.getKey(), unit.getUuid());
        if (!element) {
          Log::debug("[{}] {}({}) does not exist in TessletClient", num, unit.getKey(),
                     unit.getUuid().toString());
          continue;
        }
        found.emplace_back(&unit, std::move(element));
      } catch (const std::exception& e) {
        Log::error("[{}] failed to take in a server push for {}({}): {}", num, unit.getKey(),
                   unit.getUuid().toString(), e.what());
      }
    }
  }
  std::vector<std::shared_ptr<Datatype>> behind;
  for (const auto& [unit, element] : found) {
    try {
      DatatypeImpl* impl = element.getImpl();
      {
        DatatypeLock hold(impl->getMutex());
        if (impl->getCheckPoint().getLamport() >= unit->getCheckPoint().getLamport()) continue;
        impl->applyServerPushOnly(unit->getCheckPoint());
      }
      requireSync(element.getDatatype());
      behind.push_back(element.getDatatype());
      Log::debug("[{}] {}({}) needs to sync. {}", num, element.getKey(), impl->getUuid().toString(),
                 unit->getCheckPoint());
    } catch (const std::exception& e) {
      Log::error("[{}] failed to take in a server push for {}({}): {}", num, unit->getKey(),
                 unit->getUuid().toString(), e.what());
    }
  }
  return behind;
}

// ---- DatatypeHelper ----------------------------------------------------------------

UUID DatatypeManager::Impl::getUserUuid() {
  return clientId_.getOwner();
}

bool DatatypeManager::Impl::storeOperation(int datatypeId,
                                           const std::shared_ptr<Operation>& operation) {
  int code = kDbOk;
  storage_->insertOperation(datatypeId, operation, code);
  return succeeded(code);
}

void DatatypeManager::Impl::requireSync(const std::shared_ptr<Datatype>& datatype) {
  // A datatype that was discarded or removed no longer has its key in the map, and waking the sync
  // for it would be pointless.
  if (datatype && map_.contains(keyOf(*datatype))) wakeAutoSync();
}

bool DatatypeManager::Impl::updateDatatype(const std::shared_ptr<Datatype>& datatype) {
  if (!datatype) return false;
  DatatypeImpl* impl = datatype->getImpl();
  int code = kDbOk;
  // Any state that keeps the datatype is an ordinary update of its row, KEY_CONFLICT included.
  if (impl->getState() != ExtendedState::MEMORY_ONLY) {
    storage_->updateDatatype(datatype, code);
    return succeeded(code);
  }
  // Removed for good. The row goes first: when deleting it fails, the
  // datatype stays registered and stored, as it was.
  if (!isRegistered(datatype)) {
    Log::error("[{}] does not have element {}({})", clientNum(), keyOf(*datatype),
               impl->getUuid().toString());
    return false;
  }
  storage_->deleteDatatype(impl->getDatatypeId(), code);
  if (!succeeded(code)) {
    Log::error("[{}] failed to delete Datatype {}({}) from local database", clientNum(),
               keyOf(*datatype), impl->getUuid().toString());
    return false;
  }
  // Reached only when the row is gone. The shared pointer in the parameter keeps the datatype
  // alive past its removal from the map.
  map_.erase(datatype);
  return true;
}

bool DatatypeManager::Impl::updateDatatypeAndStoreOperation(
    const std::shared_ptr<Datatype>& datatype, const std::shared_ptr<Operation>& operation) {
  int code = kDbOk;
  storage_->updateDatatypeAndStoreOperation(datatype, operation, code);
  return succeeded(code);
}

bool DatatypeManager::Impl::updateSnapshot(const std::shared_ptr<Datatype>& datatype,
                                           const OperationList& operations) {
  int code = kDbOk;
  storage_->updateSnapshot(datatype, operations, code);
  return succeeded(code);
}

bool DatatypeManager::Impl::storePushPull(const std::shared_ptr<Datatype>& datatype,
                                          const OperationList& operations) {
  if (!datatype) return false;
  const DatatypeImpl* impl = datatype->getImpl();
  int code = kDbOk;
  // Writes the epoch, the check point and the received operations but not the snapshot. At the
  // next start loadOne replays these operations on top of the older stored snapshot.
  storage_->insertPushPull(impl->getDatatypeId(), impl->getOpId().getEpoch(), impl->getCheckPoint(),
                           operations, code);
  return succeeded(code);
}

OperationList DatatypeManager::Impl::loadOperations(const std::shared_ptr<Datatype>& datatype,
                                                    int sequenceNum) {
  if (!datatype) return {};
  const DatatypeImpl* impl = datatype->getImpl();
  int code = kDbOk;
  // Passing the client number limits the result to this client's own operations. The engine asks
  // with its check point's sequence number, so what comes back is what the server has not
  // confirmed.
  OperationList operations = storage_->getOperationsAfterSequenceNumber(
      impl->getDatatypeId(), impl->getClientNum(), sequenceNum, code);
  if (!succeeded(code)) {
    Log::error("[{}] failed to load the operations of {} after {}. code : {}", clientNum(),
               keyOf(*datatype), sequenceNum, code);
  }
  return operations;
}

// Changes the map first and the row second; if the row cannot be changed, the map entry gets its
// old key back, so both go on naming the same datatype.
bool DatatypeManager::Impl::rename(const std::shared_ptr<Datatype>& datatype,
                                   const std::string& oldKey, const std::string& newKey) {
  if (!datatype) return false;
  const DatatypeImpl* impl = datatype->getImpl();
  // The entry keeps this UUID through the rename, and the map is given it together with the old
  // key, both on the way there and on the way back.
  const UUID uuid = impl->getUuid();
  // Refused before anything changes: taking over a registered key would
  // leave this datatype out of the map while storage moved its row.
  if (map_.contains(newKey)) {
    Log::warn("[{}] {} can't be renamed to {} because it is in use", clientNum(), oldKey, newKey);
    return false;
  }
  // The pointer is compared before updateKey runs, so another datatype registered under the old
  // key is not renamed by mistake.
  if (map_.find(oldKey).getDatatype() != datatype || !map_.updateKey(oldKey, uuid, newKey)) {
    Log::warn("[{}] {} can't be renamed because it does not exist", clientNum(), oldKey);
    return false;
  }
  int code = kDbOk;
  storage_->updateKey(impl->getDatatypeId(), oldKey, newKey, impl->getState(), code);
  if (!succeeded(code)) {
    if (!map_.updateKey(newKey, uuid, oldKey)) {
      Log::error("[{}] {} could not take back its key {}", clientNum(), newKey, oldKey);
    }
    return false;
  }
  // Woken only once both the map and the row carry the new key, so a sync does not start from a
  // name that is still being changed.
  wakeAutoSync();
  return true;
}

// Removes a datatype whatever state it is in, unlike updateDatatype, which deletes only a
// MEMORY_ONLY one. After a failed delete it stays registered and can be discarded again.
bool DatatypeManager::Impl::discard(const std::shared_ptr<Datatype>& datatype) {
  if (!datatype) return false;
  if (!isRegistered(datatype)) {
    Log::warn("[{}] {} can't be discarded because it does not exist", clientNum(),
              keyOf(*datatype));
    return false;
  }
  int code = kDbOk;
  storage_->deleteDatatype(datatype->getImpl()->getDatatypeId(), code);
  if (!succeeded(code)) return false;
  map_.erase(datatype);
  return true;
}

bool DatatypeManager::Impl::rollback(std::shared_ptr<Datatype>& datatype) {
  if (!datatype) return false;
  DatatypeImpl* live = datatype->getImpl();
  DatatypeImpl::ChangeLock hold(*live);
  const int num = clientNum();
  const std::string key = live->getKey();
  int code = kDbOk;
  // The live datatype cannot be set back: it goes on in memory only, and
  // the caller tells the application.
  const auto giveUp = [&](const char* what) {
    live->setState(ExtendedState::MEMORY_ONLY);
    Log::critical("[{}] {}. code : {}, (Id : {}, Key :{}, UUID : {})", num, what, code,
                  live->getDatatypeId(), key, live->getUuid().toString());
    return false;
  };
  std::shared_ptr<Datatype> stored;
  OperationList operations;
  try {
    stored = storage_->loadDatatype(clientId_.getId(), key, code);
    if (stored) {
      operations = storage_->getOperationsAfterLamport(
          stored->getImpl()->getDatatypeId(), stored->getImpl()->getOpId().getLamport(), code);
    }
  } catch (const std::exception& e) {
    Log::critical("[{}] {}", num, e.what());
    return giveUp("An exception occured while doing rollback datatype from Database");
  }
  lastCode_.store(code);
  if (!stored) return giveUp("Failed to rollback datatype. Datatype from Database is null");
  // Without all of its newer operations the copy is not what storage holds.
  if (hasDbError(code) || firstForeign(*live, operations)) {
    return giveUp("Failed to rollback datatype. Its operations cannot be read");
  }
  try {
    const DatatypeImpl* copy = stored->getImpl();
    live->setOpId(copy->getOpId());
    live->setCheckPoint(copy->getCheckPoint());
    live->setState(copy->getState());
    const std::vector<char> snapshot = copy->doPackSnapshot();
    if (!snapshot.empty()) live->setSnapshot(snapshot, nullptr, false);
  } catch (const std::exception& e) {
    // A stored snapshot that the copy packs but the live one cannot read.
    Log::critical("[{}] {}", num, e.what());
    return giveUp("Failed to rollback datatype. Its snapshot cannot be set");
  }
  if (!operations.empty() && !live->restore(operations)) {
    return giveUp("Failed to rollback datatype. Its operations do not replay");
  }
  return true;
}

bool DatatypeManager::Impl::isAnonymous() {
  // Atomic, so it can be read while another thread holds mutex_, for instance during the
  // processing of a reply.
  return anonymous_.load();
}

void DatatypeManager::Impl::setAnonymous(bool anonymous) {
  anonymous_.store(anonymous);
}

}  // namespace tesslet
