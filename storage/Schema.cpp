// Creating the tables and the index of a database file. Each statement runs
// on its own; a failure shows in the answer and the log, and in every later
// statement on the missing table.
#include "storage/Schema.h"

#include "storage/Database.h"

namespace tesslet {

namespace {

int runAll(Database& db, std::initializer_list<const char*> statements) {
  int first = kDbDone;
  for (const char* sql : statements) {
    const int rc = db.executeUpdate(sql);
    if (hasDbError(rc) && !hasDbError(first)) first = rc;
  }
  return first;
}

}  // namespace

int createDatatypeTables(Database& db) {
  return runAll(db,
                {datatype::CREATE_DATATYPE_TABLE, snapshot::CREATE_SNAPSHOT_TABLE,
                 operation::CREATE_OPERATION_TABLE, datatype::CREATE_INDEX_FOR_CLIENT_NUM_AND_KEY});
}

int createSchema(Database& db) {
  const int client = runAll(db, {CREATE_CLIENT_TABLE, CREATE_WORKSPACE_TABLE});
  return mergeDbResult(client, createDatatypeTables(db));
}

}  // namespace tesslet
