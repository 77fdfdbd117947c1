// DatatypeStorage: the datatype, snapshot and operation statements, each
// operation as one task or transaction on the file's worker.
//
// Values are taken from the engine objects on the calling thread (a
// datatype's under its lock) into plain rows, so that a task binds only
// values it owns; rows read back are copied out of the cursor inside the
// task and turned into datatypes and operations on the calling thread after
// it. Transactions stop at the first failing statement and roll back; the
// reported code is that statement's, or the transaction's own failure when
// every statement succeeded (a failed COMMIT, a task that threw).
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
  std::lock_guard<DatatypeImpl::Mutex> lock(impl->getMutex());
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

// The row and snapshot update; `last` receives each statement's result.
void updateDatatypeRow(Database& db, const DatatypeRow& row, int& last) {
  last = db.executeUpdate(datatype::UPDATE_DATATYPE, row.uuid, row.opId.getEpoch(),
                          row.opId.getLamport(), row.opId.getSequenceNum(),
                          static_cast<signed char>(row.state), row.checkPoint.getLamport(),
                          row.checkPoint.getSequenceNum(), row.acl, row.id);
  if (hasDbError(last)) return;
  last = db.executeUpdate(snapshot::UPDATE_SNAPSHOT, row.snapshot, row.id);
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
  int last = kDbOk;
  const int transaction = queue_->inTransaction([&](Database& db, bool& commit) {
    last = db.executeUpdate(datatype::INSERT_DATATYPE, clientId, row.clientNum, row.key, row.uuid,
                            row.type, row.typeSpec, row.opId.getEpoch(), row.opId.getLamport(),
                            row.opId.getSequenceNum(), static_cast<int>(row.state),
                            row.checkPoint.getLamport(), row.checkPoint.getSequenceNum(), row.acl);
    if (hasDbError(last)) {
      commit = false;
      return;
    }
    const int id = db.getLastInsertRowId();  // throws beyond 32 bits: rolled back
    last = db.executeUpdate(snapshot::INSERT_SNAPSHOT, id, row.snapshot);
    if (hasDbError(last)) {
      commit = false;
      return;
    }
    rowId = id;
  });
  code = mergeDbResult(last, transaction);
  return hasDbError(code) ? -1 : rowId;
}

void DatatypeStorage::updateDatatype(const std::shared_ptr<Datatype>& datatype, int& code) {
  if (!datatype) {
    code = kDbMisuse;
    return;
  }
  const DatatypeRow row = rowOf(*datatype);
  int last = kDbOk;
  const int transaction = queue_->inTransaction([&](Database& db, bool& commit) {
    updateDatatypeRow(db, row, last);
    if (hasDbError(last)) commit = false;
  });
  // Here the transaction's own failure always wins.
  code = hasDbError(transaction) ? transaction : last;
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
  int last = kDbOk;
  const int transaction = queue_->inTransaction([&](Database& db, bool& commit) {
    updateDatatypeRow(db, row, last);
    if (!hasDbError(last)) last = insertOperationRow(db, row.id, operationRow);
    if (hasDbError(last)) commit = false;
  });
  code = mergeDbResult(last, transaction);
}

void DatatypeStorage::updateKey(int datatypeId, const std::string& oldKey,
                                const std::string& newKey, ExtendedState state, int& code) {
  int last = kDbOk;
  const int task = queue_->inDatabase([&](Database& db) {
    last = db.executeUpdate(datatype::UPDATE_DATATYPE_KEY, newKey, static_cast<int>(state),
                            datatypeId, oldKey);
    if (hasDbError(last)) return;
    ResultSet changes = db.executeQuery(datatype::CHANGES);
    int step = kDbOk;
    if (!changes.next(step)) {
      last = hasDbError(step) ? step : kDbMisuse;
    } else if (changes.getInt(0) == 0) {
      last = kDbNotFound;
    }
  });
  code = mergeDbResult(last, task);
  if (code == kDbNotFound) {
    Log::warn("Datatype row {} does not hold key {}; nothing was renamed", datatypeId, oldKey);
  }
}

std::shared_ptr<Datatype> DatatypeStorage::loadDatatype(int clientId, const std::string& key,
                                                        int& code) {
  std::optional<StoredDatatype> stored;
  int last = kDbOk;
  const int task = queue_->inDatabase([&](Database& db) {
    ResultSet rows = db.executeQuery(datatype::LOAD_DATATYPE, clientId, key);
    if (rows.next(last)) stored = readDatatype(rows);
  });
  code = mergeDbResult(last, task);
  if (hasDbError(code) || !stored) return nullptr;
  std::shared_ptr<Datatype> datatype = rebuild(*stored);
  if (!datatype) code = kDbCorrupt;
  return datatype;
}

DatatypeStorage::DatatypeList DatatypeStorage::loadAllDatatypes(int clientId, int& code) {
  std::vector<StoredDatatype> stored;
  int last = kDbOk;
  const int task = queue_->inDatabase([&](Database& db) {
    ResultSet rows = db.executeQuery(datatype::LOAD_ALL_DATATYPES, clientId);
    while (rows.next(last)) stored.push_back(readDatatype(rows));
  });
  code = mergeDbResult(last, task);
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
  int last = kDbOk;
  const int transaction = queue_->inTransaction([&](Database& db, bool& commit) {
    for (const char* sql :
         {datatype::DELETE_DATATYPE, snapshot::DELETE_SNAPSHOT, operation::DELETE_OPERATIONS}) {
      last = db.executeUpdate(sql, datatypeId);
      if (hasDbError(last)) {
        commit = false;
        return;
      }
    }
  });
  code = mergeDbResult(last, transaction);
}

void DatatypeStorage::insertPushPull(int datatypeId, short epoch, const CheckPoint& checkPoint,
                                     const OperationList& operations, int& code) {
  std::vector<OperationRow> rows;
  if (!rowsOf(operations, rows)) {
    code = kDbMisuse;
    return;
  }
  int last = kDbOk;
  const int transaction = queue_->inTransaction([&](Database& db, bool& commit) {
    for (const auto& row : rows) {
      last = insertOperationRow(db, datatypeId, row);
      if (hasDbError(last)) {
        commit = false;
        return;
      }
    }
    last = db.executeUpdate(datatype::UPDATE_EPOCH, epoch, datatypeId);
    if (!hasDbError(last)) {
      last = db.executeUpdate(datatype::UPDATE_CHECKPOINT, checkPoint.getLamport(),
                              checkPoint.getSequenceNum(), datatypeId);
    }
    if (hasDbError(last)) commit = false;
  });
  code = mergeDbResult(last, transaction);
}

void DatatypeStorage::updateSnapshot(const std::shared_ptr<Datatype>& datatype,
                                     const OperationList& operations, int& code) {
  std::vector<OperationRow> rows;
  if (!datatype || !rowsOf(operations, rows)) {
    code = kDbMisuse;
    return;
  }
  const DatatypeRow row = rowOf(*datatype);
  int last = kDbOk;
  const int transaction = queue_->inTransaction([&](Database& db, bool& commit) {
    last = db.executeUpdate(operation::DELETE_OPERATIONS_BUT_UNCONFIRMED, row.id, row.clientNum,
                            row.checkPoint.getSequenceNum(), row.opId.getSequenceNum());
    if (!hasDbError(last)) updateDatatypeRow(db, row, last);
    if (hasDbError(last)) {
      commit = false;
      return;
    }
    Log::debug("[{}] Updated Snapshot. OpId({})", row.key, row.opId.toString());
    for (const auto& operationRow : rows) {
      // A replayed operation replaces its own earlier row (it may have a new
      // local Lamport counter).
      last = db.executeUpdate(operation::DELETE_OPERATION_BY_ID, row.id,
                              operationRow.id.getClientNum(), operationRow.id.getSequenceNum());
      if (!hasDbError(last)) last = insertOperationRow(db, row.id, operationRow);
      if (hasDbError(last)) {
        commit = false;
        return;
      }
    }
  });
  code = mergeDbResult(last, transaction);
}

namespace {

// Operations first: their statement finds the old number in the datatype row.
void renumber(Database& db, int datatypeId, int clientNum, int& last) {
  last = db.executeUpdate(operation::UPDATE_CLIENT_NUM, clientNum, datatypeId, datatypeId);
  if (!hasDbError(last)) {
    last = db.executeUpdate(datatype::UPDATE_CLIENT_NUM, clientNum, datatypeId);
  }
}

}  // namespace

void DatatypeStorage::updateClientNum(int datatypeId, int clientNum, int& code) {
  int last = kDbOk;
  const int transaction = queue_->inTransaction([&](Database& db, bool& commit) {
    renumber(db, datatypeId, clientNum, last);
    if (hasDbError(last)) commit = false;
  });
  code = mergeDbResult(last, transaction);
}

void DatatypeStorage::updateClientId(const std::shared_ptr<Datatype>& datatype, int& code) {
  if (!datatype) {
    code = kDbMisuse;
    return;
  }
  const DatatypeRow row = rowOf(*datatype);
  int last = kDbOk;
  const int transaction = queue_->inTransaction([&](Database& db, bool& commit) {
    renumber(db, row.id, row.clientNum, last);
    if (!hasDbError(last)) updateDatatypeRow(db, row, last);
    if (hasDbError(last)) commit = false;
  });
  code = mergeDbResult(last, transaction);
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
  int last = kDbOk;
  const int task =
      queue_->inDatabase([&](Database& db) { last = insertOperationRow(db, datatypeId, row); });
  code = mergeDbResult(last, task);
}

namespace {

// A read of operation rows and their conversion, with the code rule of the
// operation reads.
template <typename... Args>
OperationList readOperations(DatabaseQueue& queue, int datatypeId, int& code, const char* sql,
                             const Args&... args) {
  std::vector<StoredOperation> stored;
  int last = kDbOk;
  const int task =
      queue.inDatabase([&](Database& db) { stored = queryOperations(db, sql, last, args...); });
  code = mergeDbResult(last, task);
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
