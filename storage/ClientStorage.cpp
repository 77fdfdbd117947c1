// ClientStorage: the client statements of the schema, each operation on the
// file's worker. Names and identifier bytes are bound as BLOBs; the state is
// bound as a signed byte.
#include "storage/ClientStorage.h"

#include "storage/DatabaseQueue.h"
#include "storage/Schema.h"

namespace tesslet {

// Runs the client operations as lambdas on the queue, which leave their row id, names or record
// and their last engine code in locals of the waiting caller. Capturing these by reference works
// only because the queue call returns after the lambda has finished. mergeDbResult then joins the
// statement's code with that of the task or transaction.
ClientStorage::ClientStorage(std::shared_ptr<DatabaseQueue> queue) : queue_(std::move(queue)) {}

void ClientStorage::createTable() {
  queue_->inDatabase([](Database& db) { createSchema(db); });
}

int ClientStorage::insertClient(const Client& client, int& code) {
  int rowId = -1;
  int last = kDbOk;
  const int transaction = queue_->inTransaction([&](Database& db, bool& commit) {
    last =
        db.executeUpdate(INSERT_CLIENT, client.getNum(), client.getUuid().getBytes(),
                         client.getName(), client.getOwner().getBytes(), client.getCreationTime(),
                         client.getLastAccessTime(), static_cast<signed char>(client.getState()));
    if (hasDbError(last)) {
      commit = false;
      return;
    }
    // Read inside the transaction because SQLite keeps the last row id per connection, and a later
    // insert would replace it.
    rowId = db.getLastInsertRowId();  // throws beyond 32 bits: rolled back
  });
  code = mergeDbResult(last, transaction);
  // A failed COMMIT comes after rowId was set, so the merged code decides whether it counts.
  return hasDbError(code) ? -1 : rowId;
}

void ClientStorage::updateClient(const Client& client, int& code) {
  int last = kDbOk;
  const int task = queue_->inDatabase([&](Database& db) {
    // SQLite does not treat an update that matches no row as an error, so an unknown id reports
    // success.
    last = db.executeUpdate(UPDATE_CLIENT, client.getNum(), client.getOwner().getBytes(),
                            client.getCreationTime(), client.getLastAccessTime(),
                            static_cast<signed char>(client.getState()), client.getId());
  });
  code = mergeDbResult(last, task);
}

void ClientStorage::deleteClient(int clientId, int& code) {
  int last = kDbOk;
  const int transaction = queue_->inTransaction([&](Database& db, bool& commit) {
    // The client row goes last; if, say, the third statement fails, the first two deletions are
    // rolled back.
    for (const char* sql : {DELETE_OPERATIONS_IN_CLIENT, DELETE_SNAPSHOTS_IN_CLIENT,
                            DELETE_DATATYPES_IN_CLIENT, DELETE_CLIENT}) {
      last = db.executeUpdate(sql, clientId);
      if (hasDbError(last)) {
        commit = false;
        return;
      }
    }
  });
  code = mergeDbResult(last, transaction);
}

std::vector<std::string> ClientStorage::getClientList(int& code) {
  std::vector<std::string> names;
  int last = kDbOk;
  const int task = queue_->inDatabase([&](Database& db) {
    // The loop below ends after the final row and on an error alike; the code in last tells them
    // apart.
    ResultSet rows = db.executeQuery(GET_CLIENT_LIST);
    while (rows.next(last)) names.push_back(rows.getString(0));
  });
  code = mergeDbResult(last, task);
  return names;
}

std::unique_ptr<Client> ClientStorage::loadClient(const std::string& name, int& code) {
  std::unique_ptr<Client> client;
  int last = kDbOk;
  const int transaction = queue_->inTransaction([&](Database& db, bool& commit) {
    ResultSet rows = db.executeQuery(LOAD_CLIENT, name);
    while (rows.next()) {
      client = std::make_unique<Client>(
          rows.getUuid("uuid"), rows.getUuid("owner"), rows.getInt("num"), rows.getString("name"),
          rows.getInt("id"), rows.getLong("creation_time"), rows.getLong("last_access_time"),
          static_cast<ClientState>(rows.getInt("state")));
    }
    last = rows.getErrorCode();
    if (rows.hasError()) commit = false;
  });
  code = mergeDbResult(last, transaction);
  // The record may already be built when a later step or the COMMIT fails; dropping it keeps a
  // non-null answer for success alone.
  if (hasDbError(code)) client.reset();
  return client;
}

std::string ClientStorage::claimWorkspace(const std::string& workspaceKey, int& code) {
  std::string recorded;
  int last = kDbOk;
  const int transaction = queue_->inTransaction([&](Database& db, bool& commit) {
    ResultSet rows = db.executeQuery(LOAD_WORKSPACE);
    const bool found = rows.next(last);
    if (found) recorded = rows.getString(0);
    rows.close();
    if (hasDbError(last)) {
      commit = false;
      return;
    }
    if (found) return;
    last = db.executeUpdate(INSERT_WORKSPACE, workspaceKey);
    if (hasDbError(last)) {
      commit = false;
      return;
    }
    recorded = workspaceKey;
  });
  code = mergeDbResult(last, transaction);
  if (hasDbError(code)) recorded.clear();
  return recorded;
}

}  // namespace tesslet
