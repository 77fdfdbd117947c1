// DatatypeStorage: the stored form of a client's datatypes, the part of a
// database file from which the engine rebuilds them after a restart.
//
// Per datatype: one datatype row (identity, type, TypeInfo, operation id,
// state, check point, property bytes) whose row id is the datatype's storage
// id; one snapshot row with the replica's snapshot bytes; and the operation
// rows stored since that snapshot (record bytes plus the columns the reads
// select on). A datatype is rebuilt from its row and snapshot, then the
// operations with a local Lamport counter above the row's are replayed on it;
// this client's operations after the check point are the ones still to send.
//
// Invariants kept here:
// - a datatype row is never stored without its snapshot row;
// - the row and the operation that produced its state are committed together
//   (updateDatatypeAndStoreOperation);
// - a snapshot rewrite keeps this client's operations the service has not
//   confirmed (after the check point, up to the datatype's sequence number);
// - the datatype row's client number and its operation rows' follow the
//   client's registration together (updateClientNum, updateClientId).
//
// Results: every `code` receives an engine result code (test it with
// hasDbError). A failed operation has changed nothing. Rows that cannot be
// turned back into a datatype or an operation make the read report
// kDbCorrupt, never a silently shorter list. Exceptions never leave a
// storage call.
//
// Damage. A load does not trust a datatype just because its rows read back:
// it is refused as damaged (kDbCorrupt, 11; its rows left as they are) when
// - the file's structure is damaged (Database::checkStructure: a lost or
//   misdirected page can hide rows of any datatype without a trace, so then
//   every datatype of the file is refused);
// - its row has no snapshot row, or the row cannot be rebuilt;
// - its own operations (its row's client number) do not run without a gap
//   or a repeat from the check point's sequence number up to its last one
//   (the larger of the row's and the highest stored), or the check point
//   claims more of them than are stored.
// The other datatypes still load. The operation readers refuse a row whose
// columns disagree with its record, and getOperationsAfterSequenceNumber
// stops at a gap, so nothing is sent or replayed past missing operations.
//
// Thread-safety: every operation runs on the file's DatabaseQueue worker and
// blocks the caller until it has run. Callers may hold a datatype's lock and
// the datatype manager's lock; the row values of a datatype are read under
// its lock on the calling thread before the task is queued, and tasks take
// no lock of the engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/CheckPoint.h"
#include "engine/ExtendedState.h"
#include "engine/Operation.h"
#include "storage/StorageErrorCode.h"

namespace tesslet {

class Datatype;
class DatabaseQueue;

// An update that matched no row (a rename whose old key is no longer stored).
inline constexpr int kDbNotFound = 12;

// A stored datatype a load refused, and why (for the log).
struct DamagedDatatype {
  int id = -1;  // row id
  std::string key;
  std::string reason;
};

class DatatypeStorage {
 public:
  using DatatypeList = std::vector<std::shared_ptr<Datatype>>;
  using DamagedList = std::vector<DamagedDatatype>;

  explicit DatatypeStorage(std::shared_ptr<DatabaseQueue> queue);
  DatatypeStorage(const DatatypeStorage&) = delete;
  DatatypeStorage& operator=(const DatatypeStorage&) = delete;

  // The datatype, snapshot and operation tables and the index; existing ones
  // stay as they are.
  void createTable();

  // Stores a new datatype (row and snapshot) for the client row clientId;
  // the row id, or -1 with an error in `code`. A null handle answers kDbMisuse.
  int insertDatatype(int clientId, const std::shared_ptr<Datatype>& datatype, int& code);
  // Writes the row's UUID, operation id, state, check point and property,
  // and the snapshot. Key, type, TypeInfo and client number stay.
  void updateDatatype(const std::shared_ptr<Datatype>& datatype, int& code);
  // updateDatatype and one operation row in one transaction.
  void updateDatatypeAndStoreOperation(const std::shared_ptr<Datatype>& datatype,
                                       const std::shared_ptr<Operation>& operation, int& code);
  // Moves the row from oldKey to newKey with the state. kDbNotFound when no
  // row with that id holds oldKey.
  void updateKey(int datatypeId, const std::string& oldKey, const std::string& newKey,
                 ExtendedState state, int& code);
  // The datatype stored under the key for the client, rebuilt with its
  // snapshot (nothing replayed, nothing queued), or null: then `code` is 101
  // when none is stored, kDbCorrupt when it is damaged, another error when
  // the read failed. 100 when one was found.
  std::shared_ptr<Datatype> loadDatatype(int clientId, const std::string& key, int& code);
  // Every sound datatype of the client, in row order, rebuilt as above.
  // `code` 101: all of them. kDbCorrupt: `damaged` names the refused ones
  // (the rest are in the list). Another error: the read failed; an empty list.
  DatatypeList loadAllDatatypes(int clientId, int& code, DamagedList& damaged);
  // The same; the refused ones are only logged.
  DatatypeList loadAllDatatypes(int clientId, int& code);
  // The row, its snapshot and its operations, all or nothing.
  void deleteDatatype(int datatypeId, int& code);
  // The operations of a sync reply, then the epoch and the check point.
  void insertPushPull(int datatypeId, short epoch, const CheckPoint& checkPoint,
                      const OperationList& operations, int& code);
  // Rewrites the row and snapshot after a snapshot or state change: drops
  // the stored operations except this client's unconfirmed ones (after the
  // check point, up to the datatype's sequence number), then stores
  // `operations` (those replayed on the new snapshot), each replacing a
  // stored row of the same client and sequence number.
  void updateSnapshot(const std::shared_ptr<Datatype>& datatype, const OperationList& operations,
                      int& code);
  // Gives the datatype row and its operations of the row's old number the
  // client's new number, in one transaction.
  void updateClientNum(int datatypeId, int clientNum, int& code);
  // After registration, once the engine object took the client's number and
  // owner (DatatypeImpl::updateClientNumAndOwner): the number as above, and
  // the row (property with the new owner) and snapshot as updateDatatype,
  // all in one transaction.
  void updateClientId(const std::shared_ptr<Datatype>& datatype, int& code);
  // The same; a failure is logged only.
  void updateClientNum(int datatypeId, int clientNum);
  // One operation row, outside any transaction.
  void insertOperation(int datatypeId, const std::shared_ptr<Operation>& operation, int& code);

  // Stored operations of a datatype: all (in the order the engine returns
  // them), those with a local Lamport counter above localLamport (ascending)
  // and those of clientNum above sequenceNum (ascending by sequence number,
  // without a gap: a missing one ends the list with kDbCorrupt). The forms
  // with `code` report a failed read or an unreadable row (and answer what
  // was read before it); the others log it.
  OperationList getAllOperations(int datatypeId, int& code);
  OperationList getOperationsAfterLamport(int datatypeId, long long localLamport, int& code);
  OperationList getOperationsAfterSequenceNumber(int datatypeId, int clientNum, int sequenceNum,
                                                 int& code);
  OperationList getAllOperations(int datatypeId);
  OperationList getOperationsAfterLamport(int datatypeId, long long localLamport);
  OperationList getOperationsAfterSequenceNumber(int datatypeId, int clientNum, int sequenceNum);

  const std::shared_ptr<DatabaseQueue>& getQueue() const { return queue_; }

 private:
  std::shared_ptr<DatabaseQueue> queue_;
};

}  // namespace tesslet
