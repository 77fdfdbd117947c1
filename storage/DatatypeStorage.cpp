// DatatypeStorage: the datatype, snapshot and operation statements, each
// operation as one task or transaction on the file's worker.
//
// Values are taken from the engine objects on the calling thread (a
// datatype's under its lock) into plain rows, so that a task binds only
// values it owns; rows read back are copied out of the cursor inside the
// task and turned into datatypes and operations on the calling thread after
// it. Every operation hands its statements to runStatements, which runs
// them in a transaction (or a plain task) under the one code rule: stop at
// the first failing statement and roll back; report that statement's code,
// or the transaction's own failure when every statement succeeded (a failed
// COMMIT, a task that threw).
#include "storage/DatatypeStorage.h"

#include <tesslet/Datatype.h>

#include <exception>
#include <mutex>
#include <optional>

#include "core/Logger.h"
#include "core/UUID.h"
#include "engine/DatatypeFactory.h"
#include "engine/DatatypeImpl.h"
#include "engine/OperationId.h"
#include "engine/TypeInfo.h"
#include "storage/DatabaseQueue.h"
#include "storage/Schema.h"

namespace tesslet {

TESSLET_LOGGER_NAME(DatatypeStorage, "DatatypeStorage");

namespace {

using Log = Logger<DatatypeStorage>;

// What a datatype row and its snapshot row are written from.
struct DatatypeRow {
  int id = -1;
  int clientNum = 0;
  std::string key;
  std::string uuid;  // 16 bytes
  signed char type = 0;
  std::vector<char> typeSpec;
  OperationId opId;
  ExtendedState state = ExtendedState::UNDEFINED;
  CheckPoint checkPoint;
  std::vector<char> acl;
  std::vector<char> snapshot;
};

DatatypeRow rowOf(const Datatype& datatype) {
  const DatatypeImpl* impl = datatype.getImpl();
  std::lock_guard<std::recursive_mutex> lock(impl->getMutex());
  DatatypeRow row;
  row.id = impl->getDatatypeId();
  row.clientNum = impl->getClientNum();
  row.key = impl->getKey();
  row.uuid = impl->getUuid().getBytes();
  row.type = static_cast<signed char>(impl->getTypeNum());
  row.typeSpec = impl->getTypeInfo().pack();
  row.opId = impl->getOpId();
  row.state = impl->getState();
  row.checkPoint = impl->getCheckPoint();
  row.acl = impl->getAcl().pack();
  row.snapshot = impl->doPackSnapshot();
  return row;
}

// What an operation row is written from.
struct OperationRow {
  long long localLamport = 0;
  OperationId id;
  signed char type = 0;
  std::vector<char> record;
};

OperationRow rowOf(const Operation& operation) {
  return {operation.getLocalLamport(), operation.getOperationId(),
          static_cast<signed char>(operation.getTypeNum()), operation.pack()};
}

// Rows of a list; false when the list holds an empty handle.
bool rowsOf(const OperationList& operations, std::vector<OperationRow>& rows) {
  rows.reserve(operations.size());
  for (const auto& operation : operations) {
    if (!operation) return false;
    rows.push_back(rowOf(*operation));
  }
  return true;
}

// A datatype row as read back, before it is rebuilt.
struct StoredDatatype {
  int id = 0;
  int clientNum = 0;
  std::string key;
  std::vector<char> uuid;
  int type = 0;
  std::vector<char> typeSpec;
  int epoch = 0;
  long long lamport = 0;
  int sequenceNum = 0;
  int state = 0;
  long long checkPointLamport = 0;
  int checkPointSequenceNum = 0;
  std::vector<char> snapshot;
  std::vector<char> acl;
};

StoredDatatype readDatatype(const ResultSet& rows) {
  StoredDatatype stored;
  stored.id = rows.getInt("id");
  stored.key = rows.getString("key");
  stored.uuid = rows.getBlob("uuid");
  stored.type = rows.getInt("type");
  stored.typeSpec = rows.getBlob("type_spec");
  stored.epoch = rows.getInt("epoch");
  stored.lamport = rows.getLong("lamport");
  stored.sequenceNum = rows.getInt("sequence_num");
  stored.clientNum = rows.getInt("client_num");
  stored.state = rows.getInt("state");
  stored.checkPointLamport = rows.getLong("check_point_lamport");
  stored.checkPointSequenceNum = rows.getInt("check_point_sequence_num");
  stored.snapshot = rows.getBlob("snapshot");
  stored.acl = rows.getBlob("acl");
  return stored;
}

// The datatype a row holds, in its stored state with its snapshot; null
// (logged) when the row cannot be rebuilt.
std::shared_ptr<Datatype> rebuild(const StoredDatatype& stored) {
  try {
    if (stored.uuid.size() != 16) {
      throw std::runtime_error("the UUID is not 16 bytes long");
    }
    const UUID uuid(stored.uuid.data());
    const OperationId opId(static_cast<short>(stored.epoch), stored.lamport, stored.clientNum,
                           stored.sequenceNum);
    const CheckPoint checkPoint(stored.checkPointLamport, stored.checkPointSequenceNum);
    return DatatypeFactory::getInstance().createDatatype(
        stored.id, stored.clientNum, stored.key, uuid, stored.type,
        TypeInfo::createTypeInfo(stored.typeSpec), static_cast<ExtendedState>(stored.state), opId,
        checkPoint, stored.snapshot, stored.acl);
  } catch (const std::exception& e) {
    Log::error("Failed to rebuild stored datatype {} (row {}, type {}): {}", stored.key, stored.id,
               stored.type, e.what());
  }
  return nullptr;
}

// An operation row as read back: the client_num column and the record.
struct StoredOperation {
  int clientNum = 0;
  std::vector<char> record;
};

// Turns the rows into operations, stopping at the first that cannot be
// read; false then (logged).
bool rebuild(int datatypeId, const std::vector<StoredOperation>& stored, OperationList& out) {
  for (const auto& row : stored) {
    try {
      std::shared_ptr<Operation> operation = Operation::createOperation(row.record);
      // The column is renumbered at registration; the record keeps the
      // number the operation was made with.
      operation->setClientNum(row.clientNum);
      out.push_back(std::move(operation));
    } catch (const std::exception& e) {
      Log::error("Failed to read a stored operation of datatype row {}: {}", datatypeId, e.what());
      return false;
    }
  }
  return true;
}

int insertOperationRow(Database& db, int datatypeId, const OperationRow& row) {
  return db.executeUpdate(operation::INSERT_OPERATION, datatypeId, row.localLamport,
                          row.id.getEpoch(), row.id.getLamport(), row.id.getClientNum(),
                          row.id.getSequenceNum(), row.type, row.record);
}

// The row and snapshot update: the code of the last statement run.
int updateDatatypeRow(Database& db, const DatatypeRow& row) {
  const int rc = db.executeUpdate(datatype::UPDATE_DATATYPE, row.uuid, row.opId.getEpoch(),
                                  row.opId.getLamport(), row.opId.getSequenceNum(),
                                  static_cast<signed char>(row.state), row.checkPoint.getLamport(),
                                  row.checkPoint.getSequenceNum(), row.acl, row.id);
  if (hasDbError(rc)) return rc;
  return db.executeUpdate(snapshot::UPDATE_SNAPSHOT, row.snapshot, row.id);
}

// Runs the query and copies every operation row out of the cursor; `last`
// receives the last step's code.
template <typename... Args>
std::vector<StoredOperation> queryOperations(Database& db, const char* sql, int& last,
                                             const Args&... args) {
  std::vector<StoredOperation> stored;
  ResultSet rows = db.executeQuery(sql, args...);
  while (rows.next(last)) stored.push_back({rows.getInt("client_num"), rows.getBlob("snapshot")});
  return stored;
}

enum class Scope {
  kTransaction,  // all or nothing
  kTask,         // outside any transaction
};

// Whose failure is reported when both a statement and the transaction failed.
enum class Precedence {
  kStatement,
  kTransaction,
};

// The one shape of every storage operation: `statements(db)` runs its
// statements in order, stops at the first that fails and answers the code
// of the last one it ran; in a transaction that failure rolls everything
// back. The answer is that code, unless it shows no error while the
// transaction or task itself failed (a failed COMMIT, statements that
// threw): then the transaction's code. With Precedence::kTransaction a
// failed transaction always wins.
template <typename Statements>
int runStatements(DatabaseQueue& queue, Scope scope, Statements&& statements,
                  Precedence precedence = Precedence::kStatement) {
  int last = kDbOk;
  int outcome = kDbOk;
  if (scope == Scope::kTransaction) {
    outcome = queue.inTransaction([&](Database& db, bool& commit) {
      last = statements(db);
      if (hasDbError(last)) commit = false;
    });
  } else {
    outcome = queue.inDatabase([&](Database& db) { last = statements(db); });
  }
  if (precedence == Precedence::kTransaction && hasDbError(outcome)) return outcome;
  return mergeDbResult(last, outcome);
}

}  // namespace

DatatypeStorage::DatatypeStorage(std::shared_ptr<DatabaseQueue> queue) : queue_(std::move(queue)) {}

void DatatypeStorage::createTable() {
  queue_->inDatabase([](Database& db) { createDatatypeTables(db); });
}

int DatatypeStorage::insertDatatype(int clientId, const std::shared_ptr<Datatype>& datatype,
                                    int& code) {
  if (!datatype) {
    code = kDbMisuse;
    return -1;
  }
  const DatatypeRow row = rowOf(*datatype);
  int rowId = -1;
  code = runStatements(*queue_, Scope::kTransaction, [&](Database& db) {
    int rc =
        db.executeUpdate(datatype::INSERT_DATATYPE, clientId, row.clientNum, row.key, row.uuid,
                         row.type, row.typeSpec, row.opId.getEpoch(), row.opId.getLamport(),
                         row.opId.getSequenceNum(), static_cast<int>(row.state),
                         row.checkPoint.getLamport(), row.checkPoint.getSequenceNum(), row.acl);
    if (hasDbError(rc)) return rc;
    const int id = db.getLastInsertRowId();  // throws beyond 32 bits: rolled back
    rc = db.executeUpdate(snapshot::INSERT_SNAPSHOT, id, row.snapshot);
    if (!hasDbError(rc)) rowId = id;
    return rc;
  });
  return hasDbError(code) ? -1 : rowId;
}

void DatatypeStorage::updateDatatype(const std::shared_ptr<Datatype>& datatype, int& code) {
  if (!datatype) {
    code = kDbMisuse;
    return;
  }
  const DatatypeRow row = rowOf(*datatype);
  code = runStatements(
      *queue_, Scope::kTransaction, [&](Database& db) { return updateDatatypeRow(db, row); },
      Precedence::kTransaction);
}

void DatatypeStorage::updateDatatypeAndStoreOperation(const std::shared_ptr<Datatype>& datatype,
                                                      const std::shared_ptr<Operation>& operation,
                                                      int& code) {
  if (!datatype || !operation) {
    code = kDbMisuse;
    return;
  }
  const DatatypeRow row = rowOf(*datatype);
  const OperationRow operationRow = rowOf(*operation);
  code = runStatements(*queue_, Scope::kTransaction, [&](Database& db) {
    const int rc = updateDatatypeRow(db, row);
    if (hasDbError(rc)) return rc;
    return insertOperationRow(db, row.id, operationRow);
  });
}

void DatatypeStorage::updateKey(int datatypeId, const std::string& oldKey,
                                const std::string& newKey, ExtendedState state, int& code) {
  code = runStatements(*queue_, Scope::kTask, [&](Database& db) {
    const int rc = db.executeUpdate(datatype::UPDATE_DATATYPE_KEY, newKey, static_cast<int>(state),
                                    datatypeId, oldKey);
    if (hasDbError(rc)) return rc;
    ResultSet changes = db.executeQuery(datatype::CHANGES);
    int step = kDbOk;
    if (!changes.next(step)) return hasDbError(step) ? step : kDbMisuse;
    return changes.getInt(0) == 0 ? kDbNotFound : rc;
  });
  if (code == kDbNotFound) {
    Log::warn("Datatype row {} does not hold key {}; nothing was renamed", datatypeId, oldKey);
  }
}

std::shared_ptr<Datatype> DatatypeStorage::loadDatatype(int clientId, const std::string& key,
                                                        int& code) {
  std::optional<StoredDatatype> stored;
  code = runStatements(*queue_, Scope::kTask, [&](Database& db) {
    int last = kDbOk;
    ResultSet rows = db.executeQuery(datatype::LOAD_DATATYPE, clientId, key);
    if (rows.next(last)) stored = readDatatype(rows);
    return last;
  });
  if (hasDbError(code) || !stored) return nullptr;
  std::shared_ptr<Datatype> datatype = rebuild(*stored);
  if (!datatype) code = kDbCorrupt;
  return datatype;
}

DatatypeStorage::DatatypeList DatatypeStorage::loadAllDatatypes(int clientId, int& code) {
  std::vector<StoredDatatype> stored;
  code = runStatements(*queue_, Scope::kTask, [&](Database& db) {
    int last = kDbOk;
    ResultSet rows = db.executeQuery(datatype::LOAD_ALL_DATATYPES, clientId);
    while (rows.next(last)) stored.push_back(readDatatype(rows));
    return last;
  });
  DatatypeList datatypes;
  if (!hasDbError(code)) {
    for (const auto& row : stored) {
      std::shared_ptr<Datatype> datatype = rebuild(row);
      if (!datatype) {
        code = kDbCorrupt;
        break;
      }
      datatypes.push_back(std::move(datatype));
    }
  }
  if (hasDbError(code)) {
    Log::error("Failed to load all datatypes from Database. code : {}", code);
    datatypes.clear();
  }
  return datatypes;
}

void DatatypeStorage::deleteDatatype(int datatypeId, int& code) {
  code = runStatements(*queue_, Scope::kTransaction, [&](Database& db) {
    int rc = kDbOk;
    for (const char* sql :
         {datatype::DELETE_DATATYPE, snapshot::DELETE_SNAPSHOT, operation::DELETE_OPERATIONS}) {
      rc = db.executeUpdate(sql, datatypeId);
      if (hasDbError(rc)) return rc;
    }
    return rc;
  });
}

void DatatypeStorage::insertPushPull(int datatypeId, short epoch, const CheckPoint& checkPoint,
                                     const OperationList& operations, int& code) {
  std::vector<OperationRow> rows;
  if (!rowsOf(operations, rows)) {
    code = kDbMisuse;
    return;
  }
  code = runStatements(*queue_, Scope::kTransaction, [&](Database& db) {
    for (const auto& row : rows) {
      const int rc = insertOperationRow(db, datatypeId, row);
      if (hasDbError(rc)) return rc;
    }
    const int rc = db.executeUpdate(datatype::UPDATE_EPOCH, epoch, datatypeId);
    if (hasDbError(rc)) return rc;
    return db.executeUpdate(datatype::UPDATE_CHECKPOINT, checkPoint.getLamport(),
                            checkPoint.getSequenceNum(), datatypeId);
  });
}

void DatatypeStorage::updateSnapshot(const std::shared_ptr<Datatype>& datatype,
                                     const OperationList& operations, int& code) {
  std::vector<OperationRow> rows;
  if (!datatype || !rowsOf(operations, rows)) {
    code = kDbMisuse;
    return;
  }
  const DatatypeRow row = rowOf(*datatype);
  code = runStatements(*queue_, Scope::kTransaction, [&](Database& db) {
    int rc = db.executeUpdate(operation::DELETE_OPERATIONS_BUT_UNCONFIRMED, row.id, row.clientNum,
                              row.checkPoint.getSequenceNum(), row.opId.getSequenceNum());
    if (!hasDbError(rc)) rc = updateDatatypeRow(db, row);
    if (hasDbError(rc)) return rc;
    Log::debug("[{}] Updated Snapshot. OpId({})", row.key, row.opId.toString());
    for (const auto& operationRow : rows) {
      // A replayed operation replaces its own earlier row (it may have a new
      // local Lamport counter).
      rc = db.executeUpdate(operation::DELETE_OPERATION_BY_ID, row.id,
                            operationRow.id.getClientNum(), operationRow.id.getSequenceNum());
      if (!hasDbError(rc)) rc = insertOperationRow(db, row.id, operationRow);
      if (hasDbError(rc)) return rc;
    }
    return rc;
  });
}

namespace {

// Operations first: their statement finds the old number in the datatype row.
int renumber(Database& db, int datatypeId, int clientNum) {
  const int rc = db.executeUpdate(operation::UPDATE_CLIENT_NUM, clientNum, datatypeId, datatypeId);
  if (hasDbError(rc)) return rc;
  return db.executeUpdate(datatype::UPDATE_CLIENT_NUM, clientNum, datatypeId);
}

}  // namespace

void DatatypeStorage::updateClientNum(int datatypeId, int clientNum, int& code) {
  code = runStatements(*queue_, Scope::kTransaction,
                       [&](Database& db) { return renumber(db, datatypeId, clientNum); });
}

void DatatypeStorage::updateClientId(const std::shared_ptr<Datatype>& datatype, int& code) {
  if (!datatype) {
    code = kDbMisuse;
    return;
  }
  const DatatypeRow row = rowOf(*datatype);
  code = runStatements(*queue_, Scope::kTransaction, [&](Database& db) {
    const int rc = renumber(db, row.id, row.clientNum);
    if (hasDbError(rc)) return rc;
    return updateDatatypeRow(db, row);
  });
}

void DatatypeStorage::updateClientNum(int datatypeId, int clientNum) {
  int code = kDbOk;
  updateClientNum(datatypeId, clientNum, code);
  if (hasDbError(code)) {
    Log::error("Failed to update the client number of datatype row {}. code : {}", datatypeId,
               code);
  }
}

void DatatypeStorage::insertOperation(int datatypeId, const std::shared_ptr<Operation>& operation,
                                      int& code) {
  if (!operation) {
    code = kDbMisuse;
    return;
  }
  const OperationRow row = rowOf(*operation);
  code = runStatements(*queue_, Scope::kTask,
                       [&](Database& db) { return insertOperationRow(db, datatypeId, row); });
}

namespace {

// A read of operation rows and their conversion, with the code rule of the
// operation reads.
template <typename... Args>
OperationList readOperations(DatabaseQueue& queue, int datatypeId, int& code, const char* sql,
                             const Args&... args) {
  std::vector<StoredOperation> stored;
  code = runStatements(queue, Scope::kTask, [&](Database& db) {
    int last = kDbOk;
    stored = queryOperations(db, sql, last, args...);
    return last;
  });
  OperationList operations;
  if (!rebuild(datatypeId, stored, operations)) code = kDbCorrupt;
  return operations;
}

}  // namespace

OperationList DatatypeStorage::getAllOperations(int datatypeId, int& code) {
  return readOperations(*queue_, datatypeId, code, operation::GET_ALL_OPERATIONS, datatypeId);
}

OperationList DatatypeStorage::getOperationsAfterLamport(int datatypeId, long long localLamport,
                                                         int& code) {
  return readOperations(*queue_, datatypeId, code, operation::GET_OPERATIONS_AFTER_LAMPORT,
                        datatypeId, localLamport);
}

OperationList DatatypeStorage::getOperationsAfterSequenceNumber(int datatypeId, int clientNum,
                                                                int sequenceNum, int& code) {
  return readOperations(*queue_, datatypeId, code, operation::GET_OPERATIONS_AFTER_SEQUENCENUM,
                        datatypeId, clientNum, sequenceNum);
}

OperationList DatatypeStorage::getAllOperations(int datatypeId) {
  int code = kDbOk;
  return getAllOperations(datatypeId, code);
}

OperationList DatatypeStorage::getOperationsAfterLamport(int datatypeId, long long localLamport) {
  int code = kDbOk;
  return getOperationsAfterLamport(datatypeId, localLamport, code);
}

OperationList DatatypeStorage::getOperationsAfterSequenceNumber(int datatypeId, int clientNum,
                                                                int sequenceNum) {
  int code = kDbOk;
  return getOperationsAfterSequenceNumber(datatypeId, clientNum, sequenceNum, code);
}

}  // namespace tesslet
