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
//
// Loads check before they trust (see the header): the file's structure, the
// snapshot row, and the run of each datatype's own sequence numbers from its
// check point to its last one, which a lost page would cut short. Sequence
// numbers are compared in 64 bits, since damaged rows may hold any value.
#include "storage/DatatypeStorage.h"

#include <tesslet/Datatype.h>

#include <fmt/format.h>

#include <climits>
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

// The datatype a row holds, in its stored state with its snapshot; null,
// with the cause in `problem`, when the row cannot be rebuilt.
std::shared_ptr<Datatype> rebuild(const StoredDatatype& stored, std::string& problem) {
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
    problem = fmt::format("it cannot be rebuilt (type {}): {}", stored.type, e.what());
  }
  return nullptr;
}

// A sequence number as a count of steps since the first, for log lines.
long long stepOf(long long sequenceNum) {
  return sequenceNum - INT_MIN;
}

// What OWN_SEQUENCE_SUMMARY found of a datatype's own operations.
struct OwnSequences {
  long long stored = 0;
  long long highest = 0;  // meaningful when stored > 0
  long long afterCheckPoint = 0;
  long long distinctAfterCheckPoint = 0;
};

// Why a datatype's own operations disagree with its row; empty when they
// agree. Its last sequence number is the larger of the row's (written when
// the row was) and the highest stored (local writes store only the
// operation); every one after the check point up to it must be stored once.
std::string sequenceProblem(const StoredDatatype& row, const OwnSequences& own) {
  const long long checkPoint = row.checkPointSequenceNum;
  long long last = row.sequenceNum;
  if (own.stored > 0 && own.highest > last) last = own.highest;
  if (last < checkPoint) {
    return fmt::format(
        "its check point (sequence {}) claims more operations than it has (sequence {})",
        stepOf(checkPoint), stepOf(last));
  }
  if (own.distinctAfterCheckPoint != own.afterCheckPoint) {
    return "an own sequence number after its check point is stored twice";
  }
  if (own.afterCheckPoint != last - checkPoint) {
    return fmt::format(
        "only {} of its {} own operations from its check point (sequence {}) to sequence {} are "
        "stored",
        own.afterCheckPoint, last - checkPoint, stepOf(checkPoint), stepOf(last));
  }
  return {};
}

// The own-operation summary of a row; false, with the step's code, when it
// could not be read.
bool readOwnSequences(Database& db, const StoredDatatype& row, OwnSequences& own, int& code) {
  ResultSet summary = db.executeQuery(operation::OWN_SEQUENCE_SUMMARY, row.id, row.clientNum,
                                      row.checkPointSequenceNum);
  if (!summary.next(code)) {
    if (!hasDbError(code)) code = kDbMisuse;  // an aggregate always gives a row
    return false;
  }
  own.stored = summary.getLong(0);
  own.highest = summary.getLong(1);
  own.afterCheckPoint = summary.getLong(2);
  own.distinctAfterCheckPoint = summary.getLong(3);
  return true;
}

// Codes by which a read says the pages it needed are damaged (a keyed file's
// page fails the cipher's check with one of them).
bool isDamageCode(int code) {
  return code == kDbCorrupt || code == kDbNotADb;
}

// The stored datatypes of a client, read in one task: the rows that pass
// the checks, and the refused ones.
struct CheckedRows {
  std::vector<StoredDatatype> sound;
  DatatypeStorage::DamagedList damaged;
};

// Reads and checks the datatypes of the client: all of them, or the one
// stored under `key`. Answers the code of the last statement, or kDbCorrupt
// when the file's structure is damaged.
int readCheckedDatatypes(Database& db, int clientId, const std::string* key, CheckedRows& out) {
  const auto query = [&](const char* all, const char* one) {
    return key ? db.executeQuery(one, clientId, *key) : db.executeQuery(all, clientId);
  };
  const auto refuseListed = [&](const char* all, const char* one, const std::string& reason) {
    int last = kDbOk;
    ResultSet rows = query(all, one);
    while (rows.next(last)) out.damaged.push_back({rows.getInt(0), rows.getString(1), reason});
    return last;
  };

  std::string problem;
  const int structure = db.checkStructure(problem);
  if (structure == kDbCorrupt) {
    refuseListed(datatype::LIST_DATATYPES, datatype::LIST_DATATYPE,
                 "the database file is damaged: " + problem);
    return kDbCorrupt;
  }
  if (hasDbError(structure)) return structure;

  int last = refuseListed(datatype::LOAD_ALL_WITHOUT_SNAPSHOT, datatype::LOAD_WITHOUT_SNAPSHOT,
                          "it has no snapshot row");
  if (hasDbError(last)) return last;

  std::vector<StoredDatatype> stored;
  {
    ResultSet rows = query(datatype::LOAD_ALL_DATATYPES, datatype::LOAD_DATATYPE);
    while (rows.next(last)) stored.push_back(readDatatype(rows));
    if (hasDbError(last)) return last;
  }
  for (auto& row : stored) {
    OwnSequences own;
    int step = kDbOk;
    if (!readOwnSequences(db, row, own, step)) {
      if (!isDamageCode(step)) return step;
      out.damaged.push_back(
          {row.id, row.key, fmt::format("its operations cannot be read (code {})", step)});
      continue;
    }
    std::string disagreement = sequenceProblem(row, own);
    if (disagreement.empty()) {
      out.sound.push_back(std::move(row));
    } else {
      out.damaged.push_back({row.id, row.key, std::move(disagreement)});
    }
  }
  return last;
}

// An operation row as read back: the columns a read compares and the record.
struct StoredOperation {
  int clientNum = 0;
  int epoch = 0;
  long long lamport = 0;
  int sequenceNum = 0;
  std::vector<char> record;
};

constexpr long long kLamportMask = (1LL << 48) - 1;  // what a record keeps of the counter

// Turns the rows into operations, stopping at the first that cannot be read
// or whose record names another operation than its columns; false then
// (logged).
bool rebuild(int datatypeId, const std::vector<StoredOperation>& stored, OperationList& out) {
  for (const auto& row : stored) {
    try {
      std::shared_ptr<Operation> operation = Operation::createOperation(row.record);
      const OperationId& id = operation->getOperationId();
      if (id.getSequenceNum() != row.sequenceNum || id.getEpoch() != row.epoch ||
          id.getLamport() != (row.lamport & kLamportMask)) {
        Log::error(
            "A stored operation of datatype row {} disagrees with its columns: record {}, columns "
            "epoch {}, lamport {}, sequence {}",
            datatypeId, id.toString(), row.epoch, row.lamport, row.sequenceNum);
        return false;
      }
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
  while (rows.next(last)) {
    stored.push_back({rows.getInt("client_num"), rows.getInt("epoch"), rows.getLong("lamport"),
                      rows.getInt("sequence_num"), rows.getBlob("snapshot")});
  }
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

namespace {

// Rebuilds the rows that passed the checks; a row that cannot be rebuilt
// joins the refused ones. Every refused one is logged.
DatatypeStorage::DatatypeList rebuildChecked(CheckedRows& rows) {
  DatatypeStorage::DatatypeList datatypes;
  for (const auto& row : rows.sound) {
    std::string problem;
    if (std::shared_ptr<Datatype> datatype = rebuild(row, problem)) {
      datatypes.push_back(std::move(datatype));
    } else {
      rows.damaged.push_back({row.id, row.key, std::move(problem)});
    }
  }
  for (const auto& damaged : rows.damaged) {
    Log::error("Datatype {} (row {}) is damaged and is not loaded: {}", damaged.key, damaged.id,
               damaged.reason);
  }
  return datatypes;
}

}  // namespace

std::shared_ptr<Datatype> DatatypeStorage::loadDatatype(int clientId, const std::string& key,
                                                        int& code) {
  CheckedRows rows;
  code = runStatements(*queue_, Scope::kTask, [&](Database& db) {
    return readCheckedDatatypes(db, clientId, &key, rows);
  });
  if (hasDbError(code) && code != kDbCorrupt) return nullptr;
  DatatypeList found = rebuildChecked(rows);
  if (!rows.damaged.empty()) {
    code = kDbCorrupt;
    return nullptr;
  }
  if (found.empty()) return nullptr;  // code 101: none stored
  code = kDbRow;
  return found.front();
}

DatatypeStorage::DatatypeList DatatypeStorage::loadAllDatatypes(int clientId, int& code,
                                                                DamagedList& damaged) {
  CheckedRows rows;
  code = runStatements(*queue_, Scope::kTask, [&](Database& db) {
    return readCheckedDatatypes(db, clientId, nullptr, rows);
  });
  if (hasDbError(code) && code != kDbCorrupt) {
    Log::error("Failed to load all datatypes from Database. code : {}", code);
    return {};
  }
  DatatypeList datatypes = rebuildChecked(rows);
  if (!rows.damaged.empty()) code = kDbCorrupt;
  if (code == kDbCorrupt) {
    Log::error("Loaded {} datatypes; {} damaged ones are left in the file as they are",
               datatypes.size(), rows.damaged.size());
  }
  damaged = std::move(rows.damaged);
  return datatypes;
}

DatatypeStorage::DatatypeList DatatypeStorage::loadAllDatatypes(int clientId, int& code) {
  DamagedList damaged;
  return loadAllDatatypes(clientId, code, damaged);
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
  OperationList operations =
      readOperations(*queue_, datatypeId, code, operation::GET_OPERATIONS_AFTER_SEQUENCENUM,
                     datatypeId, clientNum, sequenceNum);
  // One client's operations follow on one by one; whatever lies past a
  // missing one must not be sent or replayed as if it followed on.
  long long previous = 0;
  for (auto it = operations.begin(); it != operations.end(); ++it) {
    const long long current = (*it)->getSequenceNum();
    if (it != operations.begin() && current != previous + 1) {
      Log::error("Datatype row {} misses operations of client {} from sequence {} to {}",
                 datatypeId, clientNum, stepOf(previous + 1), stepOf(current - 1));
      operations.erase(it, operations.end());
      code = kDbCorrupt;
      break;
    }
    previous = current;
  }
  return operations;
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
