// DatabaseQueue: tasks and transactions on a file's worker thread.
//
// Transaction rules: a failed BEGIN answers its own code and the function
// does not run (it would otherwise write outside any transaction); a COMMIT
// that fails while the transaction is still open is followed by ROLLBACK,
// so no transaction is left open behind a reported failure; a function that
// throws is rolled back and answered with kDbAbort.
#include "storage/DatabaseQueue.h"

#include "core/Logger.h"

namespace tesslet {

TESSLET_LOGGER_NAME(DatabaseQueue, "DatabaseQueue");

DatabaseQueue::DatabaseQueue(const std::string& name) : database_(name), executor_(name) {
  Logger<DatabaseQueue>::debug("DatabaseQueue is being created");
}

DatabaseQueue::~DatabaseQueue() {
  Logger<DatabaseQueue>::debug("DatabaseQueue is being destroyed");
}

StorageErrorCode DatabaseQueue::open(const std::string& password) {
  return database_.open(password, Database::kOpenReadWriteCreate);
}

bool DatabaseQueue::needMigration() const {
  return database_.needsMigration();
}

int DatabaseQueue::inDatabase(const std::function<void(Database&)>& fn) {
  const bool returned = executor_.sync([this, &fn] { fn(database_); });
  return returned ? kDbOk : kDbAbort;
}

int DatabaseQueue::inTransaction(const std::function<void(Database&, bool&)>& fn) {
  int result = kDbAbort;
  executor_.sync([this, &fn, &result] {
    Database& db = database_;
    const int begin = db.beginTransaction();
    if (hasDbError(begin)) {
      result = begin;
      return;
    }
    bool commit = true;
    try {
      fn(db, commit);
    } catch (const std::exception& e) {
      Logger<DatabaseQueue>::error("Transaction function failed, rolling back: {}", e.what());
      if (db.isInTransaction()) db.rollback();
      result = kDbAbort;
      return;
    } catch (...) {
      Logger<DatabaseQueue>::error("Transaction function failed, rolling back");
      if (db.isInTransaction()) db.rollback();
      result = kDbAbort;
      return;
    }
    if (commit) {
      result = db.commit();
      if (hasDbError(result) && db.isInTransaction()) db.rollback();
    } else {
      // The engine may already have rolled back after a failed statement;
      // then there is nothing left to undo.
      result = db.isInTransaction() ? db.rollback() : kDbOk;
    }
  });
  return result;
}

}  // namespace tesslet
