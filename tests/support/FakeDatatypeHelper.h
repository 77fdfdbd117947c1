// FakeDatatypeHelper: a DatatypeHelper for engine and datatype tests that
// keeps "storage" in memory. Each storing call can be told to fail; every
// call is counted; stored operations of the datatype are kept so that
// loadOperations can answer like storage does (this client's operations
// above a sequence number, ascending; updateSnapshot replaces what is held
// by the operations it is given) unless the test gives a fixed answer.
// rollback and requireSync are recorded, and rollback runs an optional
// test-supplied action.
//
// Safe from any thread (one mutex); the engine calls it under the
// datatype's lock and, for the sync request after a write, without it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/UUID.h"
#include "engine/DatatypeHelper.h"

namespace tesslet_test {

class FakeDatatypeHelper : public tesslet::DatatypeHelper {
 public:
  explicit FakeDatatypeHelper(const tesslet::UUID& user = tesslet::UUID()) : user_(user) {}

  // ---- What the test sets ----
  void setUser(const tesslet::UUID& user);
  void setAnonymousFlag(bool anonymous) { setAnonymous(anonymous); }
  void failStoreOperation(bool fail);
  void failUpdateDatatype(bool fail);
  void failUpdateDatatypeAndStoreOperation(bool fail);
  void failUpdateSnapshot(bool fail);
  void failStorePushPull(bool fail);
  void failRename(bool fail);
  // Every storing call fails (or none).
  void failAll(bool fail);
  // loadOperations answers this list as it stands from now on.
  void setLoadedOperations(tesslet::OperationList operations);
  // Called by rollback, with the datatype.
  void setRollbackAction(std::function<void(std::shared_ptr<tesslet::Datatype>&)> action);
  // rollback fails as the manager's does when storage lets it down: the
  // datatype turns MEMORY_ONLY and the answer is false.
  void failRollback(bool fail);

  // ---- What the test reads ----
  int requireSyncCount() const;
  int rollbackCount() const;
  int updateDatatypeCount() const;
  int storeOperationCount() const;
  int updateSnapshotCount() const;
  int storePushPullCount() const;
  int renameCount() const;
  int loadOperationsCount() const;
  // Every local operation stored so far (storeOperation and lifecycle
  // records), in order, whatever later snapshots dropped.
  tesslet::OperationList storedOperations() const;
  // Operations received in replies and stored with storePushPull.
  tesslet::OperationList pushPullOperations() const;
  // The last sequence number loadOperations was asked for.
  int lastLoadSequenceNum() const;

  // ---- DatatypeHelper ----
  tesslet::UUID getUserUuid() override;
  bool storeOperation(int datatypeId,
                      const std::shared_ptr<tesslet::Operation>& operation) override;
  void requireSync(const std::shared_ptr<tesslet::Datatype>& datatype) override;
  bool updateDatatype(const std::shared_ptr<tesslet::Datatype>& datatype) override;
  bool updateDatatypeAndStoreOperation(
      const std::shared_ptr<tesslet::Datatype>& datatype,
      const std::shared_ptr<tesslet::Operation>& operation) override;
  bool updateSnapshot(const std::shared_ptr<tesslet::Datatype>& datatype,
                      const tesslet::OperationList& operations) override;
  bool storePushPull(const std::shared_ptr<tesslet::Datatype>& datatype,
                     const tesslet::OperationList& operations) override;
  tesslet::OperationList loadOperations(const std::shared_ptr<tesslet::Datatype>& datatype,
                                        int sequenceNum) override;
  bool rename(const std::shared_ptr<tesslet::Datatype>& datatype, const std::string& oldKey,
              const std::string& newKey) override;
  bool discard(const std::shared_ptr<tesslet::Datatype>& datatype) override;
  bool rollback(std::shared_ptr<tesslet::Datatype>& datatype) override;
  bool isAnonymous() override;
  void setAnonymous(bool anonymous) override;

 private:
  mutable std::mutex mutex_;
  tesslet::UUID user_;
  bool anonymous_ = false;
  bool failStoreOperation_ = false;
  bool failUpdateDatatype_ = false;
  bool failUpdateAndStore_ = false;
  bool failUpdateSnapshot_ = false;
  bool failStorePushPull_ = false;
  bool failRename_ = false;
  bool failRollback_ = false;
  std::optional<tesslet::OperationList> loaded_;
  std::function<void(std::shared_ptr<tesslet::Datatype>&)> rollbackAction_;
  tesslet::OperationList stored_;  // history
  tesslet::OperationList live_;    // what storage holds now (updateSnapshot replaces it)
  tesslet::OperationList pushPull_;
  int requireSync_ = 0;
  int rollback_ = 0;
  int updateDatatype_ = 0;
  int storeOperation_ = 0;
  int updateSnapshot_ = 0;
  int storePushPull_ = 0;
  int rename_ = 0;
  int loadOperations_ = 0;
  int lastLoadSequenceNum_ = 0;
};

}  // namespace tesslet_test
