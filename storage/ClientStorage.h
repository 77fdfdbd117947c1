// ClientStorage: creating, updating, finding, listing and deleting the
// client records of one database file.
//
// Holds the file's DatabaseQueue (shared with the file's other storage
// objects) and runs every operation as a task or transaction on its worker;
// the calling thread waits. Each `code` argument receives an engine result
// code (test it with hasDbError): the first statement error the operation
// met, or, when there was none, the transaction's own failure (a failed
// COMMIT, a function that threw). An operation that reports an error has
// changed nothing, and a read that fails says so. Thread-safe; the queue
// serialises the statements.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/Client.h"

namespace tesslet {

class DatabaseQueue;

class ClientStorage {
 public:
  explicit ClientStorage(std::shared_ptr<DatabaseQueue> queue);
  ClientStorage(const ClientStorage&) = delete;
  ClientStorage& operator=(const ClientStorage&) = delete;

  // Creates the client and workspace tables and, so that deleteClient
  // always finds them, the datatype, snapshot and operation tables and the
  // index. Existing tables are left as they are.
  void createTable();

  // The new row id, or -1 with an error in `code` (a second record with the
  // same name fails on the UNIQUE constraint, 19).
  int insertClient(const Client& client, int& code);
  // Writes number, owner, times and state of the row `client.getId()`.
  void updateClient(const Client& client, int& code);
  // Removes the client's operations, snapshots, datatypes and row, all or nothing.
  void deleteClient(int clientId, int& code);
  // The names of the stored clients in row order, `code` 101. A failed read
  // answers its error code in `code` and the names read before it.
  std::vector<std::string> getClientList(int& code);
  // The record stored under `name`, or null: with `code` 101 when no such
  // client is stored, with an error code when the lookup failed.
  std::unique_ptr<Client> loadClient(const std::string& name, int& code);

  // The workspace the file belongs to: the one recorded, or `workspaceKey`,
  // recorded now when the file has none (new, or written before files
  // recorded it). Empty with an error in `code` when that failed.
  std::string claimWorkspace(const std::string& workspaceKey, int& code);

  const std::shared_ptr<DatabaseQueue>& getQueue() const { return queue_; }

 private:
  std::shared_ptr<DatabaseQueue> queue_;
};

}  // namespace tesslet
