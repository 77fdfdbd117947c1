// DatatypeHelper: the services a datatype's engine object reaches through
// its client: the user it acts for, storage of its operations, row and
// snapshot, and the wake-up of automatic sync. The datatype manager
// implements it; tests use a fake (tests/support/FakeDatatypeHelper.h).
//
// Calls arrive while the calling datatype's lock is held (except the
// requireSync that follows a stored write, which runs after the lock is
// released), from the application's threads, the thread applying a sync
// reply unit and the manager's own threads: an implementation must be safe
// from any thread and must not take the manager's lock (see the lock order
// in DatatypeImpl.h). Datatype handles are passed by shared handle; a
// handle may be empty when the datatype is not held by one, and an
// implementation then answers false (or nothing).
#pragma once

#include <memory>
#include <string>

#include "core/UUID.h"
#include "engine/Operation.h"

namespace tesslet {

class Datatype;

class DatatypeHelper : public std::enable_shared_from_this<DatatypeHelper> {
 public:
  virtual ~DatatypeHelper() = default;

  // The user the client acts for (permission checks, the owner of created
  // datatypes). A copy: registration changes it from another thread.
  virtual UUID getUserUuid() = 0;
  // Stores one local operation record for the datatype row; true on success.
  virtual bool storeOperation(int datatypeId, const std::shared_ptr<Operation>& operation) = 0;
  // The datatype has something to sync (wakes automatic sync when it runs).
  virtual void requireSync(const std::shared_ptr<Datatype>& datatype) = 0;
  // Stores the datatype's row (state, ids, check point, property). For a
  // MEMORY_ONLY datatype: removes it from the manager and from storage.
  virtual bool updateDatatype(const std::shared_ptr<Datatype>& datatype) = 0;
  // The row and one lifecycle record (Create, Delete) at once.
  virtual bool updateDatatypeAndStoreOperation(const std::shared_ptr<Datatype>& datatype,
                                               const std::shared_ptr<Operation>& operation) = 0;
  // The row with the replica's snapshot (doPackSnapshot) after a snapshot or
  // state change was applied, plus the local operations replayed on it.
  virtual bool updateSnapshot(const std::shared_ptr<Datatype>& datatype,
                              const OperationList& operations) = 0;
  // The operations of a reply, with the datatype's epoch and check point.
  virtual bool storePushPull(const std::shared_ptr<Datatype>& datatype,
                             const OperationList& operations) = 0;
  // This client's stored operations of the datatype with a sequence number
  // above sequenceNum, ascending.
  virtual OperationList loadOperations(const std::shared_ptr<Datatype>& datatype,
                                       int sequenceNum) = 0;
  // Moves the datatype to newKey in the manager and in storage.
  virtual bool rename(const std::shared_ptr<Datatype>& datatype, const std::string& oldKey,
                      const std::string& newKey) = 0;
  // Removes the datatype from the manager and storage (the engine never
  // calls it).
  virtual bool discard(const std::shared_ptr<Datatype>& datatype) = 0;
  // Sets the live datatype back to what storage holds (after a reply could
  // not be stored or applied). False when it could not: the datatype is
  // MEMORY_ONLY then, and its later writes are neither stored nor synced.
  virtual bool rollback(std::shared_ptr<Datatype>& datatype) = 0;
  virtual bool isAnonymous() = 0;
  virtual void setAnonymous(bool anonymous) = 0;
};

}  // namespace tesslet
