// DatabaseQueue: one database file's connection paired with the single
// worker thread on which every statement on it runs.
//
// Created and opened on one thread (the storage manager, under its lock)
// before anyone else can reach it; from then on shared by the storage
// objects of that file, and every use goes through inDatabase() or
// inTransaction(), which run their function on the worker and wait for it.
//
// Result codes (see StorageErrorCode.h):
// - inDatabase() answers 0, or kDbAbort (4) when the function threw.
// - inTransaction() answers the code of the statement that ended the
//   transaction: COMMIT's when the commit flag stayed set (after a failed
//   COMMIT the transaction is rolled back and COMMIT's code kept),
//   ROLLBACK's when the function cleared it, BEGIN's when BEGIN failed (the
//   function then does not run), and kDbAbort when the function threw (the
//   transaction is rolled back).
// An exception never leaves the worker and never reaches the caller.
//
// A function must not call inDatabase()/inTransaction() of its own queue
// (no storage operation calls another one from inside its task).
// Thread-safe after open(); destruction (by the last holder) runs every
// task still queued, stops the worker, then closes the connection.
#pragma once

#include <functional>
#include <string>

#include "storage/Database.h"
#include "storage/StorageErrorCode.h"
#include "storage/TaskExecutor.h"

namespace tesslet {

class DatabaseQueue {
 public:
  explicit DatabaseQueue(const std::string& name);
  ~DatabaseQueue();
  DatabaseQueue(const DatabaseQueue&) = delete;
  DatabaseQueue& operator=(const DatabaseQueue&) = delete;

  // Opens the file read-write, creating it when missing, on the calling
  // thread. Call once, before the queue is shared.
  StorageErrorCode open(const std::string& password);
  // True when the file's schema version is 1..112 (older than this library's).
  bool needMigration() const;

  int inDatabase(const std::function<void(Database&)>& fn);
  // `fn` clears the bool (the commit flag) to have the transaction rolled back.
  int inTransaction(const std::function<void(Database&, bool&)>& fn);

  const std::string& getName() const { return database_.getName(); }
  // Tasks queued and not yet started (for tests and diagnostics).
  std::size_t pendingTasks() const { return executor_.pendingTasks(); }

 private:
  // Declared before the executor, so the worker stops before the connection closes.
  Database database_;
  TaskExecutor executor_;
};

}  // namespace tesslet
