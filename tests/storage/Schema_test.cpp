// The schema as the file holds it: every table's columns in order with their
// declared types, NOT NULL and key positions (the workspace table included),
// the index, and user version 113, read back with SQL from a file the
// storage layer created (twice: creating the schema again changes nothing).
#include "storage/Schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/ClientStorage.h"
#include "storage/DatabaseQueue.h"
#include "support/LogCapture.h"

namespace tesslet {
namespace {

using tesslet_test::LogCapture;

struct Column {
  std::string name;
  std::string type;
  int notNull;
  int pk;  // position in the primary key, 0 when not part of it
  bool operator==(const Column& o) const {
    return name == o.name && type == o.type && notNull == o.notNull && pk == o.pk;
  }
};

// GoogleTest finds this operator through the type's namespace and prints readable columns when a
// comparison fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Column& c) {
  return out << c.name << " " << c.type << " notnull=" << c.notNull << " pk=" << c.pk;
}

std::vector<Column> tableInfo(Database& db, const std::string& table) {
  std::vector<Column> columns;
  ResultSet rows = db.executeQuery("PRAGMA table_info(" + table + ")");
  while (rows.next()) {
    columns.push_back({rows.getString("name"), rows.getString("type"), rows.getInt("notnull"),
                       rows.getInt("pk")});
  }
  return columns;
}

class SchemaTest : public ::testing::Test {
 protected:
  // The queue and storage are locals, so the test body reads the file through its own connection.
  // A failed ASSERT here makes GoogleTest skip the body.
  void SetUp() override {
    auto queue = std::make_shared<DatabaseQueue>("schema.db");
    ASSERT_EQ(queue->open(""), StorageErrorCode{});
    ClientStorage storage(queue);
    storage.createTable();
    storage.createTable();  // again: IF NOT EXISTS
  }

  // As a member it is constructed before SetUp runs, so the relative name schema.db already
  // resolves in the log directory, and it outlives the test body.
  LogCapture capture_;
};

TEST_F(SchemaTest, TablesColumnsIndexAndVersionAreExact) {
  Database db("schema.db");
  ASSERT_EQ(db.open("", Database::kOpenReadWriteCreate), StorageErrorCode{});
  // SQLite starts a new file at user_version 0, so an empty file created by the open above would
  // fail here.
  EXPECT_EQ(db.getVersion(), 113);

  // SQLite reports notnull only where NOT NULL is declared, so an id that is the primary key still
  // shows 0.
  const std::vector<Column> client = {
      {"id", "INTEGER", 0, 1},
      {"num", "INTEGER", 1, 0},
      {"uuid", "BLOB", 1, 0},
      {"name", "TEXT", 0, 0},
      {"owner", "BLOB", 0, 0},
      {"creation_time", "INTEGER", 1, 0},
      {"last_access_time", "INTEGER", 0, 0},
      {"state", "INTEGER", 1, 0},
  };
  const std::vector<Column> datatype = {
      {"id", "INTEGER", 0, 1},
      {"client_id", "INTEGER", 1, 0},
      {"client_num", "INTEGER", 1, 0},
      {"key", "TEXT", 1, 0},
      {"uuid", "BLOB", 1, 0},
      {"type", "INTEGER", 1, 0},
      {"type_spec", "BLOB", 0, 0},
      {"epoch", "INTEGER", 1, 0},
      {"lamport", "INTEGER", 1, 0},
      {"sequence_num", "INTEGER", 1, 0},
      {"state", "INTEGER", 1, 0},
      {"check_point_lamport", "INTEGER", 1, 0},
      {"check_point_sequence_num", "INTEGER", 1, 0},
      {"acl", "BLOB", 1, 0},
  };
  const std::vector<Column> snapshot = {
      {"datatype_id", "INTEGER", 0, 1},
      {"snapshot", "BLOB", 1, 0},
  };
  // The key has two columns, with pk giving their rank: rows (7, 1) and (7, 2) can coexist, a
  // second (7, 1) cannot.
  const std::vector<Column> operation = {
      {"datatype_id", "INTEGER", 1, 1}, {"local_lamport", "INTEGER", 1, 2},
      {"epoch", "INTEGER", 1, 0},       {"lamport", "INTEGER", 1, 0},
      {"client_num", "INTEGER", 1, 0},  {"sequence_num", "INTEGER", 1, 0},
      {"type", "INTEGER", 1, 0},        {"snapshot", "BLOB", 0, 0},
  };
  EXPECT_EQ(tableInfo(db, "client"), client);
  EXPECT_EQ(tableInfo(db, "datatype"), datatype);
  EXPECT_EQ(tableInfo(db, "snapshot"), snapshot);
  EXPECT_EQ(tableInfo(db, "operation"), operation);
  const std::vector<Column> workspace = {
      {"id", "INTEGER", 0, 1},
      {"key", "BLOB", 1, 0},
  };
  EXPECT_EQ(tableInfo(db, "workspace"), workspace);

  // Exactly these five tables and, besides the engine's own, one index.
  std::vector<std::string> objects;
  // Automatic indexes have names starting with sqlite_ and are filtered out. Sorting by type puts
  // the index before the tables, as the expected list does.
  ResultSet rows = db.executeQuery(
      "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
      "ORDER BY type, name");
  while (rows.next()) {
    objects.push_back(rows.getString(0) + " " + rows.getString(1) + " " + rows.getString(2));
  }
  rows.close();
  EXPECT_EQ(objects,
            (std::vector<std::string>{"index idx_client_num_and_key datatype",
                                      "table client client", "table datatype datatype",
                                      "table operation operation", "table snapshot snapshot",
                                      "table workspace workspace"}));

  std::vector<std::string> indexed;
  // Rows come in key order, so this also pins client_num as the leading column.
  ResultSet index = db.executeQuery("PRAGMA index_info(idx_client_num_and_key)");
  while (index.next()) indexed.push_back(index.getString("name"));
  EXPECT_EQ(indexed, (std::vector<std::string>{"client_num", "key"}));
  index.close();

  // The name is unique (an automatic index on client.name).
  ResultSet unique = db.executeQuery("PRAGMA index_list(client)");
  // The flag is 1 or 0 per index, so the sum counts unique ones. The id adds none, because an
  // INTEGER PRIMARY KEY is the rowid itself.
  int uniqueIndexes = 0;
  while (unique.next()) uniqueIndexes += unique.getInt("unique");
  EXPECT_EQ(uniqueIndexes, 1);
}

}  // namespace
}  // namespace tesslet
