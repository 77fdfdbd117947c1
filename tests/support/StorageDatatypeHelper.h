// StorageDatatypeHelper: a DatatypeHelper over a real DatatypeStorage, for
// tests that drive real datatypes through real storage and restarts. It does
// what the datatype manager does with storage and the datatype map (load and
// replay at start, create and store new datatypes, store operations,
// snapshots and replies, rename, delete, roll back, renumber after
// registration, close), without the sync handlers. Every storage code it
// meets is kept as lastCode() so tests can see failures.
//
// Make it with std::make_shared (datatypes hold it as their helper through
// shared_from_this). The ClientId reference (a Client record) must outlive
// it; updateClientId copies its number and owner. Safe from any thread for
// the helper calls; load, getDatatype, updateClientId and close are meant
// for the test's own thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <tesslet/Datatype.h>

#include "engine/DatatypeHelper.h"
#include "engine/DatatypeMap.h"
#include "engine/TypeInfo.h"
#include "storage/Client.h"
#include "storage/DatatypeStorage.h"

namespace tesslet_test {

class StorageDatatypeHelper : public tesslet::DatatypeHelper {
 public:
  StorageDatatypeHelper(std::shared_ptr<tesslet::DatatypeStorage> storage,
                        const tesslet::ClientId& client);
  ~StorageDatatypeHelper() override;

  // Loads every stored datatype of the client, replays its newer operations
  // and registers it; a datatype stored before the client had a number takes
  // the client's number now. False on any storage error (code in lastCode()).
  // A damaged datatype (storage refuses it, or its operations do not replay)
  // is not registered and its key stays reserved (damagedKeys); the others
  // are, and load answers false with kDbCorrupt.
  bool load();
  // The registered datatype, or a new one made by the factory and stored;
  // none with DATABASE_ERROR under a damaged key, so that nothing is written
  // over what is missing.
  std::shared_ptr<tesslet::Datatype> getDatatype(const std::string& key, int type,
                                                 const tesslet::TypeInfo& typeInfo,
                                                 tesslet::Datatype::ErrorCode& code);
  template <typename T>
  std::shared_ptr<T> get(const std::string& key,
                         const tesslet::TypeInfo& typeInfo = tesslet::TypeInfo()) {
    tesslet::Datatype::ErrorCode code = tesslet::Datatype::OK;
    return std::static_pointer_cast<T>(getDatatype(key, T::TYPE_NUM, typeInfo, code));
  }
  // After registration: every datatype takes the client's number and owner,
  // in memory and in storage. False when a storage update failed.
  bool updateClientId();
  // Every datatype becomes MEMORY_ONLY and leaves the map.
  void close();

  tesslet::DatatypeMap& map() { return map_; }
  tesslet::DatatypeStorage& storage() { return *storage_; }
  int lastCode() const { return lastCode_.load(); }
  const std::set<std::string>& damagedKeys() const { return damaged_; }
  int requireSyncCount() const { return requireSync_.load(); }

  // ---- DatatypeHelper ----
  const tesslet::UUID& getUserUuid() override;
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
  void rollback(std::shared_ptr<tesslet::Datatype>& datatype) override;
  bool isAnonymous() override { return anonymous_.load(); }
  void setAnonymous(bool anonymous) override { anonymous_.store(anonymous); }

 private:
  // Keeps the code and answers whether it shows no error.
  bool succeeded(int code);

  std::shared_ptr<tesslet::DatatypeStorage> storage_;
  const tesslet::ClientId& client_;
  tesslet::DatatypeMap map_;
  std::recursive_mutex lock_;  // the manager lock: load, getDatatype, updateClientId, close
  tesslet::UUID user_;         // changes only in updateClientId
  std::atomic<bool> anonymous_{false};
  std::atomic<int> lastCode_{0};
  std::atomic<int> requireSync_{0};
  std::set<std::string> damaged_;  // keys of damaged datatypes left in storage
};

}  // namespace tesslet_test
