// The layout of every database file and the SQL texts of client storage.
//
// Four tables and one index: client (one row per client record), datatype
// (one row per datatype of a client, found through client_id), snapshot
// (one per datatype row, keyed by its id) and operation (the operations
// stored since that snapshot, keyed by datatype row id and local Lamport
// counter), and idx_client_num_and_key on datatype(client_num, key). All
// table statements are IF NOT EXISTS forms, run whenever a storage object
// is made, so they never change an existing file. The schema version (113)
// is the engine's user_version, written by Database::open.
//
// Strings and identifiers are bound as BLOBs (see Statement), also in the
// columns declared TEXT; lookups match because they bind the same way.
#pragma once

namespace tesslet {

class Database;

inline constexpr const char* CREATE_CLIENT_TABLE =
    "CREATE TABLE IF NOT EXISTS client("
    "id                 INTEGER     PRIMARY KEY,"
    "num                INTEGER     NOT NULL,"
    "uuid               BLOB        NOT NULL,"
    "name               TEXT        UNIQUE,"
    "owner              BLOB        NULL, "
    "creation_time      INTEGER     NOT NULL,"
    "last_access_time   INTEGER     NULL,"
    "state              INTEGER     NOT NULL)";

inline constexpr const char* INSERT_CLIENT =
    "INSERT INTO client(num, uuid, name, owner, creation_time, last_access_time, state) "
    "VALUES(? , ? , ? , ? , ? , ?, ?)";
inline constexpr const char* UPDATE_CLIENT =
    "UPDATE client SET num = ?, owner = ?, creation_time = ?, last_access_time = ?, state = ? "
    "WHERE id = ?";
inline constexpr const char* LOAD_CLIENT = "SELECT * FROM client WHERE name = ?";
inline constexpr const char* GET_CLIENT_LIST = "SELECT name FROM client";
inline constexpr const char* DELETE_OPERATIONS_IN_CLIENT =
    "DELETE FROM operation WHERE datatype_id IN (SELECT id FROM datatype WHERE client_id = ?)";
inline constexpr const char* DELETE_SNAPSHOTS_IN_CLIENT =
    "DELETE FROM snapshot WHERE datatype_id IN (SELECT id FROM datatype WHERE client_id = ?)";
inline constexpr const char* DELETE_DATATYPES_IN_CLIENT =
    "DELETE FROM datatype WHERE client_id = ?";
inline constexpr const char* DELETE_CLIENT = "DELETE FROM client WHERE id = ?";

namespace datatype {

inline constexpr const char* CREATE_DATATYPE_TABLE =
    "CREATE TABLE IF NOT EXISTS datatype ("
    "id                       INTEGER PRIMARY KEY,"
    "client_id                INTEGER NOT NULL,"
    "client_num               INTEGER NOT NULL,"
    "key                      TEXT    NOT NULL,"
    "uuid                     BLOB    NOT NULL,"
    "type                     INTEGER NOT NULL,"
    "type_spec                BLOB,"
    "epoch                    INTEGER NOT NULL,"
    "lamport                  INTEGER NOT NULL,"
    "sequence_num             INTEGER NOT NULL,"
    "state                    INTEGER NOT NULL,"
    "check_point_lamport      INTEGER NOT NULL,"
    "check_point_sequence_num INTEGER NOT NULL,"
    "acl                      BLOB    NOT NULL)";

inline constexpr const char* CREATE_INDEX_FOR_CLIENT_NUM_AND_KEY =
    "CREATE INDEX IF NOT EXISTS idx_client_num_and_key ON datatype(client_num, key)";

}  // namespace datatype

namespace snapshot {

inline constexpr const char* CREATE_SNAPSHOT_TABLE =
    "CREATE TABLE IF NOT EXISTS snapshot ("
    "datatype_id INTEGER PRIMARY KEY,"
    "snapshot    BLOB    NOT NULL)";

}  // namespace snapshot

namespace operation {

inline constexpr const char* CREATE_OPERATION_TABLE =
    "CREATE TABLE IF NOT EXISTS operation ("
    "datatype_id   INTEGER NOT NULL,"
    "local_lamport INTEGER NOT NULL,"
    "epoch         INTEGER NOT NULL,"
    "lamport       INTEGER NOT NULL,"
    "client_num    INTEGER NOT NULL,"
    "sequence_num  INTEGER NOT NULL,"
    "type          INTEGER NOT NULL,"
    "snapshot      BLOB,"
    "PRIMARY KEY(datatype_id, local_lamport))";

}  // namespace operation

// Creates the datatype, snapshot and operation tables and the index, in
// that order. Answers the first failing code, or 101.
int createDatatypeTables(Database& db);
// The client table, then the datatype tables: the whole schema.
int createSchema(Database& db);

}  // namespace tesslet
