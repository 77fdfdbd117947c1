// FakeDatatypeHelper: in-memory answers for the engine's storage calls.
#include "FakeDatatypeHelper.h"

#include <tesslet/Datatype.h>

#include "engine/DatatypeImpl.h"

namespace tesslet_test {

using namespace tesslet;
using Lock = std::lock_guard<std::mutex>;

void FakeDatatypeHelper::setUser(const UUID& user) {
  Lock lock(mutex_);
  user_ = user;
}

void FakeDatatypeHelper::failStoreOperation(bool fail) {
  Lock lock(mutex_);
  failStoreOperation_ = fail;
}

void FakeDatatypeHelper::failUpdateDatatype(bool fail) {
  Lock lock(mutex_);
  failUpdateDatatype_ = fail;
}

void FakeDatatypeHelper::failUpdateDatatypeAndStoreOperation(bool fail) {
  Lock lock(mutex_);
  failUpdateAndStore_ = fail;
}

void FakeDatatypeHelper::failUpdateSnapshot(bool fail) {
  Lock lock(mutex_);
  failUpdateSnapshot_ = fail;
}

void FakeDatatypeHelper::failStorePushPull(bool fail) {
  Lock lock(mutex_);
  failStorePushPull_ = fail;
}

void FakeDatatypeHelper::failRename(bool fail) {
  Lock lock(mutex_);
  failRename_ = fail;
}

void FakeDatatypeHelper::failAll(bool fail) {
  Lock lock(mutex_);
  // Rollback keeps its own switch, failRollback_, and is untouched here. The six flags stay
  // independent afterwards, so failAll(true) followed by failRename(false) leaves just rename
  // working.
  failStoreOperation_ = failUpdateDatatype_ = failUpdateAndStore_ = failUpdateSnapshot_ =
      failStorePushPull_ = failRename_ = fail;
}

void FakeDatatypeHelper::setLoadedOperations(OperationList operations) {
  Lock lock(mutex_);
  // Once a list is set, even an empty one, loadOperations stops consulting live_, because the
  // optional then holds a value.
  loaded_ = std::move(operations);
}

void FakeDatatypeHelper::setRollbackAction(std::function<void(std::shared_ptr<Datatype>&)> action) {
  Lock lock(mutex_);
  rollbackAction_ = std::move(action);
}

void FakeDatatypeHelper::failRollback(bool fail) {
  Lock lock(mutex_);
  failRollback_ = fail;
}

int FakeDatatypeHelper::requireSyncCount() const {
  Lock lock(mutex_);
  return requireSync_;
}

int FakeDatatypeHelper::rollbackCount() const {
  Lock lock(mutex_);
  return rollback_;
}

int FakeDatatypeHelper::updateDatatypeCount() const {
  Lock lock(mutex_);
  return updateDatatype_;
}

int FakeDatatypeHelper::storeOperationCount() const {
  Lock lock(mutex_);
  return storeOperation_;
}

int FakeDatatypeHelper::updateSnapshotCount() const {
  Lock lock(mutex_);
  return updateSnapshot_;
}

int FakeDatatypeHelper::storePushPullCount() const {
  Lock lock(mutex_);
  return storePushPull_;
}

int FakeDatatypeHelper::renameCount() const {
  Lock lock(mutex_);
  return rename_;
}

int FakeDatatypeHelper::loadOperationsCount() const {
  Lock lock(mutex_);
  return loadOperations_;
}

OperationList FakeDatatypeHelper::storedOperations() const {
  Lock lock(mutex_);
  // The list is copied under the lock, so the test can walk it while other threads keep storing.
  // The operations in it are shared, not cloned.
  return stored_;
}

OperationList FakeDatatypeHelper::pushPullOperations() const {
  Lock lock(mutex_);
  return pushPull_;
}

int FakeDatatypeHelper::lastLoadSequenceNum() const {
  Lock lock(mutex_);
  return lastLoadSequenceNum_;
}

UUID FakeDatatypeHelper::getUserUuid() {
  Lock lock(mutex_);
  return user_;
}

bool FakeDatatypeHelper::storeOperation(int, const std::shared_ptr<Operation>& operation) {
  Lock lock(mutex_);
  // Counted before the failure check, so storeOperationCount includes refused attempts: one
  // success and one refusal give a count of 2 but one stored operation.
  ++storeOperation_;
  if (failStoreOperation_) return false;
  stored_.push_back(operation);
  live_.push_back(operation);
  return true;
}

void FakeDatatypeHelper::requireSync(const std::shared_ptr<Datatype>&) {
  Lock lock(mutex_);
  ++requireSync_;
}

bool FakeDatatypeHelper::updateDatatype(const std::shared_ptr<Datatype>&) {
  Lock lock(mutex_);
  ++updateDatatype_;
  return !failUpdateDatatype_;
}

bool FakeDatatypeHelper::updateDatatypeAndStoreOperation(
    const std::shared_ptr<Datatype>&, const std::shared_ptr<Operation>& operation) {
  Lock lock(mutex_);
  // One call raises both counters, yet only failUpdateAndStore_ can refuse it. The flags for the
  // two separate calls have no effect here.
  ++updateDatatype_;
  ++storeOperation_;
  if (failUpdateAndStore_) return false;
  stored_.push_back(operation);
  live_.push_back(operation);
  return true;
}

bool FakeDatatypeHelper::updateSnapshot(const std::shared_ptr<Datatype>&,
                                        const OperationList& operations) {
  Lock lock(mutex_);
  ++updateSnapshot_;
  // A refused snapshot leaves live_ as it was, so loadOperations still answers with the operations
  // held before the call.
  if (failUpdateSnapshot_) return false;
  // Storage keeps the snapshot and exactly these operations.
  live_ = operations;
  return true;
}

bool FakeDatatypeHelper::storePushPull(const std::shared_ptr<Datatype>&,
                                       const OperationList& operations) {
  Lock lock(mutex_);
  ++storePushPull_;
  if (failStorePushPull_) return false;
  // Received operations go to their own list and never into live_, so loadOperations does not hand
  // them back as local ones.
  pushPull_.insert(pushPull_.end(), operations.begin(), operations.end());
  return true;
}

OperationList FakeDatatypeHelper::loadOperations(const std::shared_ptr<Datatype>& datatype,
                                                 int sequenceNum) {
  // The datatype's client number is read before this helper's lock is taken
  // (the engine holds the datatype's lock while it calls in).
  const int clientNum = datatype ? datatype->getImpl()->getClientNum() : 0;
  Lock lock(mutex_);
  ++loadOperations_;
  lastLoadSequenceNum_ = sequenceNum;
  // The fixed answer skips both the client and the sequence filter, but the call is still counted
  // and its sequence number recorded.
  if (loaded_) return *loaded_;
  OperationList result;
  for (const auto& operation : live_) {
    // The bound is exclusive: with this client's operations 3, 4 and 5 held, asking with 4 returns
    // only 5. Nothing is sorted, so the result keeps the order of live_. A null datatype matches
    // client number 0.
    if (operation->getClientNum() == clientNum && operation->getSequenceNum() > sequenceNum) {
      result.push_back(operation);
    }
  }
  return result;
}

bool FakeDatatypeHelper::rename(const std::shared_ptr<Datatype>&, const std::string&,
                                const std::string&) {
  Lock lock(mutex_);
  ++rename_;
  return !failRename_;
}

bool FakeDatatypeHelper::discard(const std::shared_ptr<Datatype>&) {
  // Not counted, and live_ and stored_ keep their operations.
  return true;
}

bool FakeDatatypeHelper::rollback(std::shared_ptr<Datatype>& datatype) {
  std::function<void(std::shared_ptr<Datatype>&)> action;
  // The action and the flag are copied out under the lock and used after it is released. The mutex
  // is not recursive, so an action that calls back into this helper would deadlock if it ran with
  // the lock held.
  bool fail = false;
  {
    Lock lock(mutex_);
    ++rollback_;
    action = rollbackAction_;
    fail = failRollback_;
  }
  // Failure takes precedence: a configured action does not run, though the attempt has been
  // counted.
  if (fail) {
    datatype->getImpl()->setState(ExtendedState::MEMORY_ONLY);
    return false;
  }
  // The action receives the caller's own shared_ptr by reference, so it can put another datatype
  // in its place. With no action set, rollback succeeds and changes nothing.
  if (action) action(datatype);
  return true;
}

bool FakeDatatypeHelper::isAnonymous() {
  Lock lock(mutex_);
  return anonymous_;
}

void FakeDatatypeHelper::setAnonymous(bool anonymous) {
  Lock lock(mutex_);
  anonymous_ = anonymous;
}

}  // namespace tesslet_test
