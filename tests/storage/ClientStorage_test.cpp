// ClientStorage: records stored, updated, listed, loaded and deleted; names
// with NUL bytes; records surviving a close and reopen of a keyed file; the
// workspace a file belongs to; and
// failures (a read-only connection, a constraint, a failing trigger, a
// failing COMMIT, a row id beyond 32 bits, a list read that fails part-way)
// that report the engine's code and leave the file as it was.
#include "storage/ClientStorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "storage/DatabaseQueue.h"
#include "storage/Sqlite.h"
#include "support/LogCapture.h"

namespace tesslet {
namespace {

using tesslet_test::LogCapture;

// The vector is taken by value, so the caller's own list keeps its order. Comparing two sorted
// copies makes a test independent of the order in which the rows come back.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

void expectSameRecord(const Client& actual, const Client& expected) {
  EXPECT_EQ(actual.getUuid(), expected.getUuid());
  EXPECT_EQ(actual.getOwner(), expected.getOwner());
  EXPECT_EQ(actual.getNum(), expected.getNum());
  EXPECT_EQ(actual.getName(), expected.getName());
  EXPECT_EQ(actual.getId(), expected.getId());
  EXPECT_EQ(actual.getCreationTime(), expected.getCreationTime());
  EXPECT_EQ(actual.getLastAccessTime(), expected.getLastAccessTime());
  EXPECT_EQ(actual.getState(), expected.getState());
}

// The members are destroyed in reverse order of declaration: first the storage, then its queue,
// and last the capture. Keep them declared in this order, so that the database is let go while the
// capture still exists.
class ClientStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { openStorage("clients.db", ""); }

  // Replaces whatever storage and queue the fixture held. A failed open returns from this helper
  // before a storage is built, and as SetUp calls it too, a failure there is fatal and keeps the
  // test body from running.
  void openStorage(const std::string& name, const std::string& password) {
    storage_.reset();
    queue_ = std::make_shared<DatabaseQueue>(name);
    ASSERT_EQ(queue_->open(password), StorageErrorCode{});
    storage_ = std::make_unique<ClientStorage>(queue_);
    // This runs on each open, also on a file that already has the tables, so it has to leave
    // existing rows alone. The test that reopens a keyed file depends on that.
    storage_->createTable();
  }

  // The storage was built from the same shared pointer as queue_, so both are dropped here. A test
  // that needs the file closed must not hold another share of the queue.
  void closeStorage() {
    storage_.reset();
    queue_.reset();
  }

  int exec(const std::string& sql) {
    int rc = -1;
    queue_->inDatabase([&](Database& db) { rc = db.execute(sql); });
    return rc;
  }

  // Answers -1 when the query gives no row, for example because the table does not exist, so a
  // failed read differs from an empty table's 0.
  int count(const std::string& table) {
    int n = -1;
    queue_->inDatabase([&](Database& db) {
      ResultSet rows = db.executeQuery("SELECT count(*) FROM " + table);
      if (rows.next()) n = rows.getInt(0);
    });
    return n;
  }

  // The stored names; fails the test when the read reports an error.
  std::vector<std::string> listNames() {
    int code = 0;
    std::vector<std::string> list = storage_->getClientList(code);
    EXPECT_EQ(code, kDbDone);
    return list;
  }

  // Inserts `client` and records its row id; fails the test on an error.
  Client stored(Client client) {
    // The storage takes the record without changing it and answers the row id. Setting that id on
    // the copy makes the returned record equal to what a later load should give, which
    // expectSameRecord relies on.
    int code = 0;
    const int id = storage_->insertClient(client, code);
    EXPECT_EQ(code, kDbDone);
    client.setId(id);
    return client;
  }

  LogCapture capture_;
  std::shared_ptr<DatabaseQueue> queue_;
  std::unique_ptr<ClientStorage> storage_;
};

TEST_F(ClientStorageTest, NewClientIsStoredAndLoaded) {
  const Client fresh = Client::createNew("alice");
  int code = 0;
  EXPECT_EQ(storage_->insertClient(fresh, code), 1);
  EXPECT_EQ(code, kDbDone);

  const std::unique_ptr<Client> loaded = storage_->loadClient("alice", code);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(code, kDbDone);
  EXPECT_EQ(loaded->getId(), 1);
  EXPECT_EQ(loaded->getNum(), ClientId::CLIENT_NUM_NOT_ASSIGNED);
  EXPECT_EQ(loaded->getOwner(), UUID::getEmptyUuid());
  EXPECT_EQ(loaded->getUuid(), fresh.getUuid());
  EXPECT_EQ(loaded->getCreationTime(), 0);
  EXPECT_EQ(loaded->getLastAccessTime(), 0);
  EXPECT_EQ(loaded->getState(), ClientState::Offline);

  // A name that is not stored gives a null pointer together with kDbDone. Null alone therefore
  // does not mean failure; a caller has to look at the code to tell a missing client from a failed
  // read.
  EXPECT_FALSE(storage_->loadClient("bob", code));
  EXPECT_EQ(code, kDbDone);
}

TEST_F(ClientStorageTest, UpdateChangesNumberOwnerTimesAndStateOnly) {
  Client client = stored(Client::createNew("alice"));
  stored(Client::createNew("bob"));
  const UUID owner;
  // These setters change the object in memory. The row changes at updateClient, which finds it
  // through the id that stored() put into the record.
  client.setNum(42);
  client.setOwner(owner);
  client.setState(ClientState::Online);
  int code = 0;
  storage_->updateClient(client, code);
  EXPECT_EQ(code, kDbDone);

  const auto loaded = storage_->loadClient("alice", code);
  ASSERT_TRUE(loaded);
  expectSameRecord(*loaded, client);
  // Bob's number is still the unassigned value, which shows that the update was limited to one row
  // and did not write 42 into the whole table.
  const auto other = storage_->loadClient("bob", code);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->getNum(), ClientId::CLIENT_NUM_NOT_ASSIGNED);
}

TEST_F(ClientStorageTest, DuplicateNameFailsOnTheConstraint) {
  stored(Client::createNew("alice"));
  int code = 0;
  // The second record has a uuid of its own, so the equal name is what breaks the constraint. The
  // answer is -1 instead of a row id, and the single remaining row is the first alice.
  EXPECT_EQ(storage_->insertClient(Client::createNew("alice"), code), -1);
  EXPECT_EQ(code, SQLITE_CONSTRAINT);
  EXPECT_EQ(count("client"), 1);
}

TEST_F(ClientStorageTest, NamesAreBytesWithNulsAndAnyLength) {
  EXPECT_TRUE(listNames().empty());
  // The explicit lengths are needed because a string built from a plain literal ends at the first
  // NUL. "a" and "a\0b" share their first byte, so code that stopped at the NUL would mix up the
  // two clients.
  const std::vector<std::string> names = {"a", std::string("a\0b", 3), std::string("\0", 1),
                                          std::string(5000, 'n')};
  for (const auto& name : names) stored(Client::createNew(name));
  // Comparing inside EXPECT_TRUE keeps a failure message from printing the 5000-character name and
  // the NUL bytes. The loads below print the name's size instead.
  EXPECT_TRUE(sorted(listNames()) == sorted(names));
  for (const auto& name : names) {
    int code = 0;
    const auto loaded = storage_->loadClient(name, code);
    ASSERT_TRUE(loaded) << name.size();
    EXPECT_TRUE(loaded->getName() == name) << name.size();
  }
  int code = 0;
  // These two bytes are a prefix of "a\0b" and one byte longer than "a". Finding nothing shows
  // that the lookup compares the full length, with the trailing NUL counted.
  EXPECT_FALSE(storage_->loadClient(std::string("a\0", 2), code));
  EXPECT_EQ(code, kDbDone);
}

TEST_F(ClientStorageTest, RecordsSurviveCloseAndReopenOfAKeyedFile) {
  closeStorage();
  openStorage("keyed.db", "file-key");
  // The value 1700000000123 is larger than 32 bits can hold and -5 is negative, so a time that was
  // narrowed or stored as unsigned would come back different and fail the comparison after the
  // reopen.
  Client first = stored(Client(UUID(), UUID(), 7, "first", ClientId::PRIMARY_KEY_NOT_ASSIGNED,
                               1700000000123LL, -5, ClientState::Online));
  Client second = stored(Client::createNew(std::string("sec\0ond", 7)));
  closeStorage();

  // The second queue tries the file while nothing else has it open. It is dropped before the right
  // key is used again, and the reads that follow show that the failed attempt did no harm to the
  // file.
  auto wrong = std::make_shared<DatabaseQueue>("keyed.db");
  EXPECT_EQ(wrong->open("other-key").kind, StorageErrorCode::STORAGE_KEY_FAILED);
  wrong.reset();

  openStorage("keyed.db", "file-key");
  EXPECT_EQ(sorted(listNames()), sorted({"first", second.getName()}));
  for (const Client* expected : {&first, &second}) {
    int code = 0;
    const auto loaded = storage_->loadClient(expected->getName(), code);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(code, kDbDone);
    expectSameRecord(*loaded, *expected);
  }
}

TEST_F(ClientStorageTest, DeleteRemovesTheClientsRowsOnly) {
  const Client alice = stored(Client::createNew("alice"));
  const Client bob = stored(Client::createNew("bob"));
  // Two datatypes of alice, one of bob, each with a snapshot and operations.
  queue_->inDatabase([&](Database& db) {
    // The ids 1 and 2 go to alice and 3 to bob. With one snapshot and two operations each, the
    // tables hold 3, 3 and 6 rows before the delete and should hold 1, 1 and 2 after it.
    int id = 1;
    for (int owner : {alice.getId(), alice.getId(), bob.getId()}) {
      // An ASSERT inside the lambda leaves only the lambda. A failed insert thus ends the seeding
      // and marks the test as failed, but the statements after inDatabase still run.
      ASSERT_EQ(db.executeUpdate("INSERT INTO datatype VALUES(?, ?, 0, ?, x'00', 1, x'', 0, 0, 0, "
                                 "0, 0, 0, x'')",
                                 id, owner, "key" + std::to_string(id)),
                kDbDone);
      ASSERT_EQ(db.executeUpdate("INSERT INTO snapshot VALUES(?, x'01')", id), kDbDone);
      for (int lamport = 1; lamport <= 2; ++lamport) {
        ASSERT_EQ(
            db.executeUpdate("INSERT INTO operation VALUES(?, ?, 0, 0, 0, 0, 0, x'')", id, lamport),
            kDbDone);
      }
      ++id;
    }
  });

  int code = 0;
  storage_->deleteClient(alice.getId(), code);
  EXPECT_EQ(code, kDbDone);
  EXPECT_EQ(listNames(), (std::vector<std::string>{"bob"}));
  EXPECT_EQ(count("datatype"), 1);
  EXPECT_EQ(count("snapshot"), 1);
  EXPECT_EQ(count("operation"), 2);
  // The counts alone would also fit if one of alice's datatypes had been kept and bob's deleted.
  // Reading the owner of the remaining row rules that out.
  int remaining = 0;
  queue_->inDatabase([&](Database& db) {
    ResultSet rows = db.executeQuery("SELECT client_id FROM datatype");
    if (rows.next()) remaining = rows.getInt(0);
  });
  EXPECT_EQ(remaining, bob.getId());
}

// A delete that fails at its last statement leaves the earlier ones undone.
TEST_F(ClientStorageTest, FailedDeleteLeavesEveryRow) {
  const Client alice = stored(Client::createNew("alice"));
  queue_->inDatabase([&](Database& db) {
    db.executeUpdate(
        "INSERT INTO datatype VALUES(1, ?, 0, 'k', x'00', 1, x'', 0, 0, 0, 0, 0, 0, "
        "x'')",
        alice.getId());
    db.executeUpdate("INSERT INTO snapshot VALUES(1, x'01')");
    db.executeUpdate("INSERT INTO operation VALUES(1, 1, 0, 0, 0, 0, 0, x'')");
  });
  // RAISE(ABORT) in a trigger makes the DELETE fail with SQLITE_CONSTRAINT. The trigger sits on
  // client alone, so deletes from the other three tables go through and their rows can return only
  // by a rollback.
  ASSERT_EQ(exec("CREATE TRIGGER keep BEFORE DELETE ON client BEGIN SELECT RAISE(ABORT, 'kept'); "
                 "END"),
            kDbOk);
  int code = 0;
  storage_->deleteClient(alice.getId(), code);
  EXPECT_EQ(code, SQLITE_CONSTRAINT);
  EXPECT_EQ(count("client"), 1);
  EXPECT_EQ(count("datatype"), 1);
  EXPECT_EQ(count("snapshot"), 1);
  EXPECT_EQ(count("operation"), 1);
}

TEST_F(ClientStorageTest, ReadOnlyConnectionFailsEveryWriteAndChangesNothing) {
  Client alice = stored(Client::createNew("alice"));
  // query_only applies to the connection it is set on. Since exec and the storage share one queue,
  // every write after this line meets it, while SELECT goes on working.
  ASSERT_EQ(exec("PRAGMA query_only=1"), kDbOk);

  int code = 0;
  EXPECT_EQ(storage_->insertClient(Client::createNew("bob"), code), -1);
  EXPECT_EQ(code, SQLITE_READONLY);

  // The change is made on a copy, so alice still describes the stored row and can be compared with
  // it after the three failed writes.
  Client changed = alice;
  changed.setNum(99);
  storage_->updateClient(changed, code);
  EXPECT_EQ(code, SQLITE_READONLY);

  storage_->deleteClient(alice.getId(), code);
  EXPECT_EQ(code, SQLITE_READONLY);

  // Reads still work and show the file unchanged.
  const auto loaded = storage_->loadClient("alice", code);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(code, kDbDone);
  expectSameRecord(*loaded, alice);
  EXPECT_EQ(listNames(), (std::vector<std::string>{"alice"}));
}

// The insert succeeds but COMMIT fails (a deferred foreign key a trigger
// broke): the code is COMMIT's, the answer -1 and nothing is stored.
TEST_F(ClientStorageTest, FailedCommitOfAnInsertIsReportedAndUndone) {
  ASSERT_EQ(exec("PRAGMA foreign_keys=ON"), kDbOk);
  ASSERT_EQ(exec("CREATE TABLE parent(id INTEGER PRIMARY KEY)"), kDbOk);
  // INITIALLY DEFERRED moves the foreign-key check from the statement to COMMIT. With an immediate
  // key the insert itself would fail and the COMMIT path would go untested.
  ASSERT_EQ(exec("CREATE TABLE child(p REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"),
            kDbOk);
  // The trigger adds a child row that points at parent -1, which does not exist. The INSERT on
  // client still succeeds and leaves a violation that is found when COMMIT runs.
  ASSERT_EQ(exec("CREATE TRIGGER orphan AFTER INSERT ON client BEGIN INSERT INTO child "
                 "VALUES(-1); END"),
            kDbOk);
  int code = 0;
  EXPECT_EQ(storage_->insertClient(Client::createNew("alice"), code), -1);
  EXPECT_EQ(code, SQLITE_CONSTRAINT);
  EXPECT_EQ(count("client"), 0);
  EXPECT_EQ(count("child"), 0);

  // With the trigger gone the same insert works and gets row id 1. This also shows that the failed
  // transaction was closed, because a BEGIN inside an open one would fail.
  ASSERT_EQ(exec("DROP TRIGGER orphan"), kDbOk);
  EXPECT_EQ(storage_->insertClient(Client::createNew("alice"), code), 1);
  EXPECT_EQ(code, kDbDone);
}

TEST_F(ClientStorageTest, RowIdBeyond32BitsIsRolledBack) {
  // 2147483647 is the largest int. SQLite picks the highest row id plus one, so the next insert
  // gets 2147483648, which cannot be answered as an int; the task fails after the row was written
  // and the rollback removes it.
  ASSERT_EQ(exec("INSERT INTO client VALUES(2147483647, 0, x'00', 'last', x'00', 0, 0, 1)"), kDbOk);
  int code = 0;
  EXPECT_EQ(storage_->insertClient(Client::createNew("beyond"), code), -1);
  EXPECT_EQ(code, kDbAbort);
  EXPECT_EQ(listNames(), (std::vector<std::string>{"last"}));
}

// A row written by something else: a short uuid is never read past its
// bytes, and a table without the expected columns is an error, not a crash.
TEST_F(ClientStorageTest, DamagedRowsGiveErrorsNotCrashes) {
  // A BLOB of two bytes and a NULL stand where uuids are expected, and 7 is no known state. Once
  // the row can be found, both uuids read as the empty one and the state text as "Offline".
  ASSERT_EQ(exec("INSERT INTO client VALUES(5, 3, x'0102', 'short', NULL, 0, NULL, 7)"), kDbOk);
  int code = 0;
  const auto loaded = storage_->loadClient("short", code);
  ASSERT_FALSE(loaded);  // bound as a BLOB, the TEXT 'short' does not match
  EXPECT_EQ(code, kDbDone);
  // The cast keeps the bytes and changes the storage class. SQLite does not treat a TEXT and a
  // BLOB as equal even when their bytes match, so the row is found only after this update.
  ASSERT_EQ(exec("UPDATE client SET name = CAST(name AS BLOB)"), kDbOk);
  const auto cast = storage_->loadClient("short", code);
  ASSERT_TRUE(cast);
  EXPECT_EQ(cast->getUuid(), UUID::getEmptyUuid());
  EXPECT_EQ(cast->getOwner(), UUID::getEmptyUuid());
  EXPECT_EQ(cast->getStateAsString(), "Offline");

  ASSERT_EQ(exec("DROP TABLE client"), kDbOk);
  ASSERT_EQ(exec("CREATE TABLE client(id INTEGER PRIMARY KEY, name)"), kDbOk);
  ASSERT_EQ(exec("INSERT INTO client VALUES(1, CAST('odd' AS BLOB))"), kDbOk);
  EXPECT_FALSE(storage_->loadClient("odd", code));
  EXPECT_EQ(code, kDbAbort);  // no "num" column: the task failed
  // Listing works on the reduced table because it needs the name column alone. This also shows
  // that the queue still takes tasks after one of them failed.
  EXPECT_EQ(listNames(), (std::vector<std::string>{"odd"}));
}

// The first workspace to claim a file keeps it, across a reopen; a claim
// that cannot record answers an error and no workspace.
TEST_F(ClientStorageTest, TheFirstWorkspaceClaimKeepsTheFile) {
  int code = 0;
  EXPECT_EQ(storage_->claimWorkspace("ws\xc3\xbc", code), "ws\xc3\xbc");
  EXPECT_EQ(code, kDbDone);
  EXPECT_EQ(storage_->claimWorkspace("other", code), "ws\xc3\xbc");
  EXPECT_EQ(code, kDbRow);
  closeStorage();
  openStorage("clients.db", "");
  EXPECT_EQ(storage_->claimWorkspace("ws", code), "ws\xc3\xbc");  // exact bytes, not a prefix
  EXPECT_EQ(count("workspace"), 1);

  // A file that has no record yet and cannot take one.
  ASSERT_EQ(exec("DELETE FROM workspace"), kDbOk);
  ASSERT_EQ(exec("PRAGMA query_only=1"), kDbOk);
  EXPECT_EQ(storage_->claimWorkspace("ws", code), "");
  EXPECT_EQ(code, SQLITE_READONLY);
}

// A list whose read fails part-way says so instead of passing for a shorter
// list: the second row's name cannot be computed.
TEST_F(ClientStorageTest, FailedListReadReportsItsCode) {
  ASSERT_EQ(exec("DROP TABLE client"), kDbOk);
  // The rows go into a table of another name, so that a view called client can take the old
  // table's place and be read by the unchanged list query.
  ASSERT_EQ(exec("CREATE TABLE stored(id INTEGER PRIMARY KEY, name)"), kDbOk);
  ASSERT_EQ(exec("INSERT INTO stored VALUES(1, 'first'), (2, 'second')"), kDbOk);
  // For id 1 the view gives the name. For id 2 it asks for abs of -9223372036854775808, whose
  // positive value does not fit 64 bits, so SQLite stops with SQLITE_ERROR after the first row was
  // delivered.
  ASSERT_EQ(exec("CREATE VIEW client AS SELECT CASE WHEN id = 1 THEN name "
                 "ELSE abs(-9223372036854775807 - 1) END AS name FROM stored ORDER BY id"),
            kDbOk);
  int code = 0;
  // The rows read before the error are still returned. A caller that ignores the code would take
  // this list of one name for the complete one.
  EXPECT_EQ(storage_->getClientList(code), (std::vector<std::string>{"first"}));
  EXPECT_EQ(code, SQLITE_ERROR);
}

}  // namespace
}  // namespace tesslet
