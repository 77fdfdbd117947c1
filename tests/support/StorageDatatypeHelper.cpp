// StorageDatatypeHelper: the datatype manager's storage duties, for tests.
#include "StorageDatatypeHelper.h"

#include "engine/DatatypeFactory.h"
#include "engine/DatatypeImpl.h"

namespace tesslet_test {

using namespace tesslet;
using Lock = std::lock_guard<std::recursive_mutex>;

// Keeps a map of live datatypes in step with their stored rows. load fills the map at start and
// getDatatype adds to it; both wire this object into the datatype as its helper, and the helper
// calls then write operations, snapshots, replies and key changes to storage under the datatype's
// row id. Where map and storage both change, a failed insert or rename takes the map change back.
// Failures come back as false or null, with the storage code kept beside them.
StorageDatatypeHelper::StorageDatatypeHelper(std::shared_ptr<DatatypeStorage> storage,
                                             const ClientId& client)
    : storage_(std::move(storage)), client_(client), user_(client.getOwner()) {}

StorageDatatypeHelper::~StorageDatatypeHelper() = default;

// Overwrites the code of the call before, so a later success hides an earlier failure.
bool StorageDatatypeHelper::succeeded(int code) {
  lastCode_.store(code);
  return !hasDbError(code);
}

bool StorageDatatypeHelper::load() {
  Lock lock(lock_);
  int code = kDbOk;
  DatatypeStorage::DamagedList damaged;
  const DatatypeStorage::DatatypeList loaded =
      storage_->loadAllDatatypes(client_.getId(), code, damaged);
  // kDbCorrupt does not stop the load: the damaged entries are noted and the datatypes that could
  // be read are still registered. Another error ends it before anything is registered.
  if (!succeeded(code) && code != kDbCorrupt) return false;
  for (const auto& entry : damaged) damaged_.insert(entry.key);
  const int clientNum = client_.getNum();
  for (const auto& datatype : loaded) {
    DatatypeImpl* impl = datatype->getImpl();
    const int rowId = impl->getDatatypeId();
    // A datatype stored before the client was registered (the renumbering
    // did not reach it) takes the registered number, with its operations.
    if (impl->getClientNum() == ClientId::CLIENT_NUM_NOT_ASSIGNED &&
        clientNum != ClientId::CLIENT_NUM_NOT_ASSIGNED) {
      impl->updateClientNumAndOwner(clientNum, client_.getOwner());
      storage_->updateClientId(datatype, code);
      if (!succeeded(code)) return false;
    }
    // The stored op id marks how far the stored state reaches: with Lamport 12, the operations
    // after 12 are fetched for replay.
    const OperationList operations =
        storage_->getOperationsAfterLamport(rowId, impl->getOpId().getLamport(), code);
    if (!succeeded(code)) return false;
    // Registered and wired before the replay, so a helper call made during restore finds the
    // datatype in the map. A failed replay undoes the registration, reserves the key and goes on
    // with the next datatype.
    map_.insert(datatype);
    impl->setHelper(std::static_pointer_cast<DatatypeHelper>(shared_from_this()));
    if (!impl->restore(operations)) {
      impl->close();
      map_.erase(datatype);
      damaged_.insert(datatype->getKey());
      continue;
    }
    // Nothing is kept for a datatype that is MEMORY_ONLY after its replay. The row goes first,
    // then the map entry, which leaves the key free for a new datatype.
    if (impl->getState() == ExtendedState::MEMORY_ONLY) {
      storage_->deleteDatatype(rowId, code);
      if (!succeeded(code)) return false;
      map_.erase(datatype);
    }
  }
  if (damaged_.empty()) return true;
  // Set again here because successful calls for other datatypes may have replaced the code since
  // the damage was found.
  lastCode_.store(kDbCorrupt);
  return false;
}

std::shared_ptr<Datatype> StorageDatatypeHelper::getDatatype(const std::string& key, int type,
                                                             const TypeInfo& typeInfo,
                                                             Datatype::ErrorCode& code) {
  Lock lock(lock_);
  if (damaged_.count(key)) {
    code = Datatype::DATABASE_ERROR;
    return nullptr;
  }
  // Both the type number and the type info must match. On success code is left as the caller
  // passed it, so it has to start as OK, as get does.
  if (DatatypeMapElement found = map_.find(key)) {
    if (found->getTypeNum() != type || found->getTypeInfo() != typeInfo) {
      code = Datatype::TYPE_MISMATCH;
      return nullptr;
    }
    return found.getDatatype();
  }
  std::shared_ptr<Datatype> datatype =
      DatatypeFactory::getInstance().lookup(type, typeInfo)(key, &typeInfo);
  DatatypeImpl* impl = datatype->getImpl();
  map_.insert(datatype);
  impl->setTypeInfo(typeInfo);
  impl->updateClientNum(client_.getNum());
  int storageCode = kDbOk;
  const int rowId = storage_->insertDatatype(client_.getId(), datatype, storageCode);
  // The map entry was made before the insert, so a failed insert removes it and the key can be
  // tried again.
  if (!succeeded(storageCode)) {
    map_.erase(datatype);
    code = Datatype::DATABASE_ERROR;
    return nullptr;
  }
  // The row id exists only after the insert. The helper is wired last, so its calls have a row to
  // refer to.
  impl->setDatatypeId(rowId);
  impl->setHelper(std::static_pointer_cast<DatatypeHelper>(shared_from_this()));
  return datatype;
}

bool StorageDatatypeHelper::updateClientId() {
  Lock lock(lock_);
  user_ = client_.getOwner();
  bool all = true;
  for (const auto& entry : map_.toMap()) {
    DatatypeImpl* impl = entry.second->getImpl();
    impl->updateClientNumAndOwner(client_.getNum(), user_);
    int code = kDbOk;
    storage_->updateClientId(entry.second, code);
    // succeeded stands first so that it runs even after a failure. If the first update fails and
    // the second works, the result is false while lastCode shows the second code.
    all = succeeded(code) && all;
  }
  return all;
}

void StorageDatatypeHelper::close() {
  Lock lock(lock_);
  for (const auto& entry : map_.toMap()) entry.second->getImpl()->close();
  map_.clear();
}

const UUID& StorageDatatypeHelper::getUserUuid() {
  return user_;
}

bool StorageDatatypeHelper::storeOperation(int datatypeId,
                                           const std::shared_ptr<Operation>& operation) {
  int code = kDbOk;
  storage_->insertOperation(datatypeId, operation, code);
  return succeeded(code);
}

void StorageDatatypeHelper::requireSync(const std::shared_ptr<Datatype>& datatype) {
  // Only counts the request; a datatype whose key is not in the map is ignored.
  if (datatype && map_.contains(datatype->getKey())) ++requireSync_;
}

bool StorageDatatypeHelper::updateDatatype(const std::shared_ptr<Datatype>& datatype) {
  if (!datatype) return false;
  int code = kDbOk;
  // The state picks the action: MEMORY_ONLY means the datatype is gone, so its row is deleted
  // instead of updated. If it has already left the map, the answer is false and storage is not
  // touched.
  if (datatype->getImpl()->getState() != ExtendedState::MEMORY_ONLY) {
    storage_->updateDatatype(datatype, code);
    return succeeded(code);
  }
  if (!map_.erase(datatype)) return false;
  storage_->deleteDatatype(datatype->getImpl()->getDatatypeId(), code);
  return succeeded(code);
}

bool StorageDatatypeHelper::updateDatatypeAndStoreOperation(
    const std::shared_ptr<Datatype>& datatype, const std::shared_ptr<Operation>& operation) {
  int code = kDbOk;
  storage_->updateDatatypeAndStoreOperation(datatype, operation, code);
  return succeeded(code);
}

bool StorageDatatypeHelper::updateSnapshot(const std::shared_ptr<Datatype>& datatype,
                                           const OperationList& operations) {
  int code = kDbOk;
  storage_->updateSnapshot(datatype, operations, code);
  return succeeded(code);
}

bool StorageDatatypeHelper::storePushPull(const std::shared_ptr<Datatype>& datatype,
                                          const OperationList& operations) {
  if (!datatype) return false;
  const DatatypeImpl* impl = datatype->getImpl();
  int code = kDbOk;
  // The epoch and checkpoint are read from the datatype as it is now, so they must be up to date
  // before this call.
  storage_->insertPushPull(impl->getDatatypeId(), impl->getOpId().getEpoch(), impl->getCheckPoint(),
                           operations, code);
  return succeeded(code);
}

OperationList StorageDatatypeHelper::loadOperations(const std::shared_ptr<Datatype>& datatype,
                                                    int sequenceNum) {
  if (!datatype) return {};
  const DatatypeImpl* impl = datatype->getImpl();
  int code = kDbOk;
  OperationList operations = storage_->getOperationsAfterSequenceNumber(
      impl->getDatatypeId(), impl->getClientNum(), sequenceNum, code);
  // The result is dropped because the list is returned either way; a failure shows only in
  // lastCode.
  succeeded(code);
  return operations;
}

bool StorageDatatypeHelper::rename(const std::shared_ptr<Datatype>& datatype,
                                   const std::string& oldKey, const std::string& newKey) {
  if (!datatype) return false;
  const DatatypeImpl* impl = datatype->getImpl();
  const UUID uuid = impl->getUuid();
  // The map changes first, and a refusal there leaves storage untouched. If the storage update
  // then fails, the old key is put back.
  if (!map_.updateKey(oldKey, uuid, newKey)) return false;
  int code = kDbOk;
  storage_->updateKey(impl->getDatatypeId(), oldKey, newKey, impl->getState(), code);
  if (succeeded(code)) return true;
  map_.updateKey(newKey, uuid, oldKey);
  return false;
}

bool StorageDatatypeHelper::discard(const std::shared_ptr<Datatype>& datatype) {
  // Leaving the map comes first, so a second discard of the same datatype answers false without
  // another delete.
  if (!datatype || !map_.erase(datatype)) return false;
  int code = kDbOk;
  storage_->deleteDatatype(datatype->getImpl()->getDatatypeId(), code);
  return succeeded(code);
}

void StorageDatatypeHelper::rollback(std::shared_ptr<Datatype>& datatype) {
  if (!datatype) return;
  DatatypeImpl* live = datatype->getImpl();
  int code = kDbOk;
  std::shared_ptr<Datatype> stored = storage_->loadDatatype(client_.getId(), live->getKey(), code);
  succeeded(code);
  // With no stored copy there is nothing to go back to, so the live datatype becomes MEMORY_ONLY.
  // Its map entry stays.
  if (!stored) {
    live->setState(ExtendedState::MEMORY_ONLY);
    return;
  }
  const DatatypeImpl* copy = stored->getImpl();
  const OperationList operations = storage_->getOperationsAfterLamport(
      copy->getDatatypeId(), copy->getOpId().getLamport(), code);
  // The stored copy and its operations are read before this lock is taken; it then covers the
  // whole change of the live object, which stays the same object for those who hold it.
  std::lock_guard<std::recursive_mutex> hold(live->getMutex());
  live->setOpId(copy->getOpId());
  live->setCheckPoint(copy->getCheckPoint());
  live->setState(copy->getState());
  const std::vector<char> snapshot = copy->doPackSnapshot();
  if (!snapshot.empty()) live->setSnapshot(snapshot, nullptr, false);
  // Replay comes last, on top of the stored op id and snapshot. If it fails, the datatype is given
  // up as MEMORY_ONLY.
  if (!operations.empty() && !live->restore(operations)) live->setState(ExtendedState::MEMORY_ONLY);
}

}  // namespace tesslet_test
