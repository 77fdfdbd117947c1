// The layout of every database file and the SQL texts of client storage.
//
// Four tables and one index: client (one row per client record), datatype
// (one row per datatype of a client, found through client_id), snapshot
// (one per datatype row, keyed by its id) and operation (the operations
// stored since that snapshot, keyed by datatype row id and local Lamport
// counter), and idx_client_num_and_key on datatype(client_num, key); and,
// added later without a new version, workspace (the one workspace the
// file's clients belong to). All table statements are IF NOT EXISTS forms,
// run whenever a storage object is made, so they never change an existing
// file. The schema version (113) is the engine's user_version, written by
// Database::open.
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

// The workspace whose client manager first opened the file, so that no
// other workspace is handed its clients. One row at most (id 1). Added after
// the first files were written: created when absent, and a file without the
// row takes the first workspace that opens it. Older libraries ignore it.
inline constexpr const char* CREATE_WORKSPACE_TABLE =
    "CREATE TABLE IF NOT EXISTS workspace("
    "id                 INTEGER     PRIMARY KEY CHECK (id = 1),"
    "key                BLOB        NOT NULL)";
inline constexpr const char* LOAD_WORKSPACE = "SELECT key FROM workspace WHERE id = 1";
inline constexpr const char* INSERT_WORKSPACE = "INSERT INTO workspace(id, key) VALUES(1, ?)";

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

inline constexpr const char* INSERT_DATATYPE =
    "INSERT INTO datatype( client_id, client_num, key, uuid, type, type_spec, epoch, lamport, "
    "sequence_num, state, check_point_lamport, check_point_sequence_num, acl) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr const char* DELETE_DATATYPE = "DELETE from datatype WHERE id = ?";
inline constexpr const char* UPDATE_DATATYPE =
    "UPDATE datatype SET uuid = ?, epoch = ?, lamport = ?, sequence_num = ?, state = ?, "
    "check_point_lamport = ?, check_point_sequence_num = ?, acl = ? WHERE id = ?";
inline constexpr const char* UPDATE_DATATYPE_KEY =
    "UPDATE datatype SET key = ?, state = ? WHERE id = ? AND key = ?";
inline constexpr const char* UPDATE_EPOCH = "UPDATE datatype SET epoch = ? WHERE id = ?";
inline constexpr const char* UPDATE_CHECKPOINT =
    "UPDATE datatype SET check_point_lamport = ?, check_point_sequence_num = ? WHERE id = ?";
// The row's client number follows the client's registration (with its
// operations, operation::UPDATE_CLIENT_NUM), so that a reloaded datatype
// carries the registered number.
inline constexpr const char* UPDATE_CLIENT_NUM = "UPDATE datatype SET client_num = ? WHERE id = ?";
// The number of rows the last statement on the connection changed.
inline constexpr const char* CHANGES = "SELECT changes()";

inline constexpr const char* LOAD_DATATYPE =
    "SELECT id, client_id, client_num, key, uuid, type, type_spec, epoch, lamport, sequence_num, "
    "state, check_point_lamport, check_point_sequence_num, acl, snapshot FROM datatype "
    "INNER JOIN snapshot ON datatype.id = snapshot.datatype_id WHERE client_id = ? AND key = ?";
inline constexpr const char* LOAD_ALL_DATATYPES =
    "SELECT id, client_id, client_num, key, uuid, type, type_spec, epoch, lamport, sequence_num, "
    "state, check_point_lamport, check_point_sequence_num, acl, snapshot FROM datatype "
    "INNER JOIN snapshot ON datatype.id = snapshot.datatype_id WHERE client_id = ?";
// Rows the joins above leave out. A datatype row is never stored without its
// snapshot row, so each of them is damage, not a datatype to skip.
inline constexpr const char* LOAD_ALL_WITHOUT_SNAPSHOT =
    "SELECT id, key FROM datatype WHERE client_id = ? AND NOT EXISTS "
    "(SELECT 1 FROM snapshot WHERE snapshot.datatype_id = datatype.id)";
inline constexpr const char* LOAD_WITHOUT_SNAPSHOT =
    "SELECT id, key FROM datatype WHERE client_id = ? AND key = ? AND NOT EXISTS "
    "(SELECT 1 FROM snapshot WHERE snapshot.datatype_id = datatype.id)";
// Every datatype row of a client, when nothing else of the file can be trusted.
inline constexpr const char* LIST_DATATYPES = "SELECT id, key FROM datatype WHERE client_id = ?";
inline constexpr const char* LIST_DATATYPE =
    "SELECT id, key FROM datatype WHERE client_id = ? AND key = ?";

}  // namespace datatype

namespace snapshot {

inline constexpr const char* CREATE_SNAPSHOT_TABLE =
    "CREATE TABLE IF NOT EXISTS snapshot ("
    "datatype_id INTEGER PRIMARY KEY,"
    "snapshot    BLOB    NOT NULL)";

inline constexpr const char* INSERT_SNAPSHOT =
    "INSERT INTO snapshot(datatype_id, snapshot) VALUES(?, ?)";
inline constexpr const char* DELETE_SNAPSHOT = "DELETE from snapshot WHERE datatype_id = ?";
inline constexpr const char* UPDATE_SNAPSHOT =
    "UPDATE snapshot SET snapshot = ? WHERE datatype_id = ?";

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

inline constexpr const char* INSERT_OPERATION =
    "INSERT INTO operation( datatype_id, local_lamport, epoch, lamport, client_num, "
    "sequence_num, type, snapshot) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr const char* DELETE_OPERATIONS = "DELETE FROM operation WHERE datatype_id = ?";
// A snapshot rewrite keeps this client's operations after the check point
// up to the datatype's own sequence number: the service has not confirmed
// them yet, and they are still to be sent. Parameters: datatype id, client
// number, check point sequence number, current sequence number.
inline constexpr const char* DELETE_OPERATIONS_BUT_UNCONFIRMED =
    "DELETE FROM operation WHERE datatype_id = ? "
    "AND NOT (client_num = ? AND sequence_num > ? AND sequence_num <= ?)";
// One operation by its identity (datatype id, client number, sequence number).
inline constexpr const char* DELETE_OPERATION_BY_ID =
    "DELETE FROM operation WHERE datatype_id = ? AND client_num = ? AND sequence_num = ?";
// The client number column is read with the record: it is the operation's
// number after a registration renumbered the rows (the record bytes keep the
// number the operation was made with). Epoch, Lamport counter and sequence
// number are read to be compared with the record's: a row whose columns and
// record disagree is damaged.
inline constexpr const char* GET_ALL_OPERATIONS =
    "SELECT client_num, epoch, lamport, sequence_num, snapshot FROM operation "
    "WHERE datatype_id = ?";
inline constexpr const char* GET_OPERATIONS_AFTER_LAMPORT =
    "SELECT client_num, epoch, lamport, sequence_num, snapshot FROM operation "
    "WHERE datatype_id = ? AND local_lamport > ? ORDER BY local_lamport ASC";
inline constexpr const char* GET_OPERATIONS_AFTER_SEQUENCENUM =
    "SELECT client_num, epoch, lamport, sequence_num, snapshot FROM operation "
    "WHERE datatype_id = ? AND client_num = ? AND sequence_num > ? ORDER BY sequence_num ASC";
// What a load checks of a datatype's own operations (those of its row's
// client number): how many are stored, the highest sequence number, and how
// many, and how many distinct, lie after the check point. Parameters: the
// datatype id, the client number, the check point's sequence number.
inline constexpr const char* OWN_SEQUENCE_SUMMARY =
    "SELECT count(*), max(sequence_num), "
    "count(CASE WHEN sequence_num > ?3 THEN 1 END), "
    "count(DISTINCT CASE WHEN sequence_num > ?3 THEN sequence_num END) "
    "FROM operation WHERE datatype_id = ?1 AND client_num = ?2";
// Renumbers the rows that carry the datatype row's own (old) number, so
// operations received from other clients keep theirs. Parameters: the new
// number, the datatype id, the datatype id again. Runs before
// datatype::UPDATE_CLIENT_NUM.
inline constexpr const char* UPDATE_CLIENT_NUM =
    "UPDATE operation SET client_num = ? where datatype_id = ? AND "
    "client_num = (SELECT client_num FROM datatype WHERE id = ?)";

}  // namespace operation

// Creates the datatype, snapshot and operation tables and the index, in
// that order. Answers the first failing code, or 101.
int createDatatypeTables(Database& db);
// The client table, the workspace table, then the datatype tables: the
// whole schema.
int createSchema(Database& db);

}  // namespace tesslet
