// Database, Statement and ResultSet: opening and keying (checked against the
// sqlcipher shell too), the key check's verdicts, file-name refusal,
// in-memory mode, typed binding, cursors, the statement cache, the row-id
// limit, read-only failures, and what the logs may and may not show.
#include "storage/Database.h"

#include <tesslet/Config.h>
#include <tesslet/TessletException.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/ExtendedConfig.h"
#include "core/Logger.h"
#include "storage/Sqlite.h"
#include "support/LogCapture.h"
#include "support/SqlcipherShell.h"

namespace tesslet {
namespace {

namespace fs = std::filesystem;
using tesslet_test::LogCapture;

constexpr const char* kShell = tesslet_test::kSqlcipherShell;
using tesslet_test::runShell;
using tesslet_test::ShellResult;

// A file shorter than n bytes gives just the bytes it has, and a missing one gives an empty
// string, because the result is cut to the number of bytes that were read.
std::string fileHead(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string head(n, '\0');
  in.read(&head[0], static_cast<std::streamsize>(n));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

// Answers -1 when the query gives no row, for instance because the table is missing, so callers
// can tell that from an empty table.
int countRows(Database& db, const std::string& table) {
  ResultSet rows = db.executeQuery("SELECT count(*) FROM " + table);
  return rows.next() ? rows.getInt(0) : -1;
}

class DatabaseTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return capture_.dir().file(name); }

  // A file with one table t(v) holding one row, keyed with `password`.
  void makeFile(const std::string& name, const std::string& password) {
    // The Database is local, so its connection is gone when the helper returns and the test starts
    // from a closed file. An empty password leaves the file unkeyed.
    Database db(name);
    ASSERT_EQ(db.open(password, Database::kOpenReadWriteCreate), StorageErrorCode{});
    ASSERT_EQ(db.execute("CREATE TABLE t(v)"), kDbOk);
    ASSERT_EQ(db.executeUpdate("INSERT INTO t VALUES(?)", 1), kDbDone);
  }

  // The logger is closed before the files are read, so a test calls this after the actions whose
  // lines it wants to see.
  std::vector<std::string> logLines() {
    logger::close();
    return capture_.logLines();
  }

  LogCapture capture_;  // also the working directory of the database files
};

TEST_F(DatabaseTest, NewFileGetsVersion113AndIsReportedOnce) {
  {
    Database db("fresh.db");
    EXPECT_EQ(db.getPath(), path("fresh.db"));
    EXPECT_EQ(db.open("", Database::kOpenReadWriteCreate), StorageErrorCode{});
    EXPECT_EQ(db.getVersion(), 113);
    ResultSet version = db.executeQuery("PRAGMA user_version");
    ASSERT_TRUE(version.next());
    EXPECT_EQ(version.getInt(0), 113);
  }
  {
    // The file now has a version, so the second open takes it as it is and must not report a
    // creation again. The count of reports below therefore stays at 1.
    Database again("fresh.db");
    EXPECT_EQ(again.open("", Database::kOpenReadWriteCreate), StorageErrorCode{});
    EXPECT_EQ(again.getVersion(), 113);
  }
  logger::close();
  int reports = 0;
  for (const auto& line : capture_.veskLines()) {
    if (line.find("[Database] Database initially created. path : " + path("fresh.db")) !=
        std::string::npos)
      ++reports;
  }
  EXPECT_EQ(reports, 1);
}

TEST_F(DatabaseTest, OpenOutcomes) {
  makeFile("keyed.db", "right-key");
  makeFile("plain.db", "");
  // The file is one 4096-byte block of the letter x, without SQLite's header. It fails with the
  // same code as a keyed file, since the engine cannot tell one from the other.
  std::ofstream(path("garbage.db"), std::ios::binary) << std::string(4096, 'x');

  struct Case {
    const char* what;
    std::string name;
    std::string password;
    StorageErrorCode expected;
  };
  // Code 14 is SQLITE_CANTOPEN and 26 is SQLITE_NOTADB. The wrong-key cases come before the
  // right-key case on the same file, so that case also shows that a refused key changes nothing.
  const std::vector<Case> cases = {
      {"keyed file, no key", "keyed.db", "", {StorageErrorCode::STORAGE_KEY_FAILED, 26}},
      {"keyed file, wrong key",
       "keyed.db",
       "wrong-key",
       {StorageErrorCode::STORAGE_KEY_FAILED, 26}},
      {"keyed file, right key", "keyed.db", "right-key", {}},
      {"plain file, a key", "plain.db", "some-key", {StorageErrorCode::STORAGE_KEY_FAILED, 26}},
      {"plain file, no key", "plain.db", "", {}},
      {"new file takes a key", "new-keyed.db", "new-key", {}},
      {"not a database", "garbage.db", "", {StorageErrorCode::STORAGE_KEY_FAILED, 26}},
      {"empty name", "", "", {StorageErrorCode::STORAGE_OPEN_FAILED, 14}},
      {"name with a slash", "sub/x.db", "", {StorageErrorCode::STORAGE_OPEN_FAILED, 14}},
      {"name with a parent step", "../x.db", "", {StorageErrorCode::STORAGE_OPEN_FAILED, 14}},
      {"name with a NUL",
       std::string("x\0y.db", 6),
       "",
       {StorageErrorCode::STORAGE_OPEN_FAILED, 14}},
  };
  // Each case gets its own Database, which is closed at the end of the round, so no case meets a
  // connection left by an earlier one. isOpen has to agree with the verdict each time.
  for (const auto& c : cases) {
    Database db(c.name);
    const StorageErrorCode got = db.open(c.password, Database::kOpenReadWriteCreate);
    EXPECT_EQ(got.kind, c.expected.kind) << c.what;
    EXPECT_EQ(got.sqliteResultCode, c.expected.sqliteResultCode) << c.what;
    EXPECT_EQ(db.isOpen(), got.kind == StorageErrorCode::STORAGE_OK) << c.what;
  }
  // A refused name never reached the file system.
  EXPECT_FALSE(fs::exists(path("x")));
  // Joined to the working directory, the refused name would have landed one level above it. The
  // check before this one covers the name with a NUL, which as a C string would have been just
  // "x".
  EXPECT_FALSE(fs::exists(capture_.dir().path() + "/../x.db"));

  // The key survived: the right key still reads the row.
  Database db("keyed.db");
  ASSERT_EQ(db.open("right-key", Database::kOpenReadWriteCreate), StorageErrorCode{});
  EXPECT_EQ(countRows(db, "t"), 1);
}

TEST_F(DatabaseTest, DirectoryThatDoesNotExistIsAnOpenFailure) {
  const std::string sub = path("gone");
  fs::create_directory(sub);
  // The directory exists while it is set and while the Database is constructed, and it is removed
  // before the open. That makes open the step that fails, with SQLITE_CANTOPEN.
  ASSERT_TRUE(Config::setWorkingDir(sub));
  Database db("x.db");
  fs::remove(sub);
  EXPECT_EQ(db.open("", Database::kOpenReadWriteCreate),
            (StorageErrorCode{StorageErrorCode::STORAGE_OPEN_FAILED, 14}));
}

// A lock held by another connection is not a wrong password: BUSY is an
// open failure even for a keyed file opened with the right key.
TEST_F(DatabaseTest, LockedFileIsAnOpenFailureNotAKeyFailure) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path("locked.db").c_str(), &other,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  // The key has to be set before the first access to the file, or the tables would be created
  // unkeyed. The 2 is the length of "pw" in bytes.
  ASSERT_EQ(sqlite3_key(other, "pw", 2), SQLITE_OK);
  // The rollback journal matters here: with it an exclusive transaction keeps readers out as well.
  // In WAL mode other connections could still read and the open would not run into SQLITE_BUSY.
  ASSERT_EQ(sqlite3_exec(other,
                         "PRAGMA journal_mode=DELETE; CREATE TABLE t(v); BEGIN EXCLUSIVE; "
                         "INSERT INTO t VALUES(1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  Database db("locked.db");
  // The short timeout of 50 milliseconds bounds the wait for a lock that will not be released
  // during this open.
  db.setBusyTimeout(50);
  EXPECT_EQ(db.open("pw", Database::kOpenReadWriteCreate),
            (StorageErrorCode{StorageErrorCode::STORAGE_OPEN_FAILED, SQLITE_BUSY}));
  EXPECT_FALSE(db.isOpen());

  // Once the lock is gone the same object opens: a failed open left nothing behind.
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close_v2(other);
  EXPECT_EQ(db.open("pw", Database::kOpenReadWriteCreate), StorageErrorCode{});
  // The row was inserted by the other connection and committed after the failed open, so reading
  // it shows a working connection with the right key.
  EXPECT_EQ(countRows(db, "t"), 1);
}

// A new file whose schema version cannot be written is not reported as
// created: the open fails with the engine's code, and once the other
// connection's lock is gone the same object creates it.
TEST_F(DatabaseTest, UnwritableVersionFailsTheOpenOfANewFile) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path("new.db").c_str(), &other,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  // BEGIN IMMEDIATE reserves the right to write but lets others read. The open can therefore look
  // at the empty file and find version 0, and gets SQLITE_BUSY when it tries to write 113.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  Database db("new.db");
  db.setBusyTimeout(50);
  EXPECT_EQ(db.open("", Database::kOpenReadWriteCreate),
            (StorageErrorCode{StorageErrorCode::STORAGE_OPEN_FAILED, SQLITE_BUSY}));
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(db.getVersion(), 0);

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(other);
  EXPECT_EQ(db.open("", Database::kOpenReadWriteCreate), StorageErrorCode{});
  EXPECT_EQ(db.getVersion(), 113);

  // Both messages must appear exactly once over the two opens: the failure from the first, with
  // code 5 for SQLITE_BUSY, and the creation from the second. A creation reported by the failed
  // open would make the second count 2.
  const auto lines = logLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("Failed to write the schema version. code : 5") !=
                                   std::string::npos;
                          }),
            1);
  const auto vesk = capture_.veskLines();
  EXPECT_EQ(std::count_if(vesk.begin(), vesk.end(),
                          [](const std::string& line) {
                            return line.find("Database initially created") != std::string::npos;
                          }),
            1);
}

// A plain file whose first page is damaged reads like a keyed one: the code
// stays the key failure, and the log line says what else it may be.
TEST_F(DatabaseTest, UnreadableFirstPageIsAKeyFailureThatMayBeDamage) {
  makeFile("plain.db", "");
  {
    // Opening for both reading and writing keeps the content; writing alone would truncate the
    // file. The 16 bytes replaced are the header text by which SQLite recognises its files.
    std::fstream file(path("plain.db"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file.write(std::string(16, '\x5a').data(), 16);
  }
  // Both attempts give the same code, as the engine sees an unreadable page either way. What
  // differs is the hint in the log, which depends on whether a password was given.
  for (const char* password : {"", "a-key"}) {
    Database db("plain.db");
    EXPECT_EQ(db.open(password, Database::kOpenReadWriteCreate),
              (StorageErrorCode{StorageErrorCode::STORAGE_KEY_FAILED, kDbNotADb}));
  }
  const auto lines = logLines();
  // Both texts have to be on one line, so a hint logged apart from the code 26 message would not
  // count.
  const auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("Failed to verify password. code : 26") != std::string::npos &&
             line.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("The file may be damaged or keyed"));
  EXPECT_TRUE(has("The password may be wrong, or the file damaged or not keyed"));
}

TEST_F(DatabaseTest, FailedKeyCanBeRetriedAndSecondOpenChangesNothing) {
  makeFile("keyed.db", "right-key");
  Database db("keyed.db");
  EXPECT_EQ(db.open("wrong-key", Database::kOpenReadWriteCreate).kind,
            StorageErrorCode::STORAGE_KEY_FAILED);
  // Before, the failed handle stayed set and this answered "opened" on an
  // unverified connection.
  EXPECT_EQ(db.open("wrong-key", Database::kOpenReadWriteCreate).kind,
            StorageErrorCode::STORAGE_KEY_FAILED);
  EXPECT_EQ(db.open("right-key", Database::kOpenReadWriteCreate), StorageErrorCode{});
  // The database is open at this point, so the call answers success without looking at the
  // password. Success from a second open therefore says nothing about the password passed to it.
  EXPECT_EQ(db.open("anything", Database::kOpenReadWriteCreate), StorageErrorCode{});
  EXPECT_EQ(countRows(db, "t"), 1);
  EXPECT_TRUE(db.close());
  // Closing a database that is already closed counts as success, so callers need not keep track of
  // whether they closed it.
  EXPECT_TRUE(db.close());
}

TEST_F(DatabaseTest, ShellAgreesOnKeyedAndPlainFiles) {
  if (!tesslet_test::sqlcipherShellAvailable())
    GTEST_SKIP() << kShell << " is not installed (scripts/setup installs it)";
  makeFile("keyed.db", "right-key");
  makeFile("plain.db", "");

  // SQLCipher encrypts the header and puts a random salt in the first 16 bytes, so the usual text
  // is missing. The plain file still begins with it, NUL included, hence the explicit length.
  EXPECT_NE(fileHead(path("keyed.db"), 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(fileHead(path("plain.db"), 16), std::string("SQLite format 3\0", 16));

  const ShellResult noKey = runShell(path("keyed.db"), "SELECT count(*) FROM t;");
  EXPECT_NE(noKey.status, 0);
  EXPECT_NE(noKey.output.find("file is encrypted or is not a database"), std::string::npos)
      << noKey.output;
  const ShellResult wrongKey = runShell(path("keyed.db"), "SELECT count(*) FROM t;", "wrong-key");
  EXPECT_NE(wrongKey.status, 0);
  EXPECT_NE(wrongKey.output.find("file is encrypted or is not a database"), std::string::npos);
  // The output "1" is the count of the row that makeFile inserted. The shell thus derives the same
  // key from the password and reads the same page layout.
  const ShellResult rightKey = runShell(path("keyed.db"), "SELECT count(*) FROM t;", "right-key");
  EXPECT_EQ(rightKey.status, 0) << rightKey.output;
  EXPECT_EQ(rightKey.output, "1\n");

  const ShellResult plain = runShell(path("plain.db"), "SELECT count(*) FROM t;");
  EXPECT_EQ(plain.status, 0) << plain.output;
  EXPECT_EQ(plain.output, "1\n");

  // And a file keyed by the shell opens here with the same password.
  const ShellResult made =
      runShell(path("shell.db"), "CREATE TABLE s(v); INSERT INTO s VALUES(7);", "shell-key");
  ASSERT_EQ(made.status, 0) << made.output;
  Database db("shell.db");
  // The file made by the shell is really keyed: without a password it is refused. The same object
  // then opens it with the key, and finds the one row in s.
  EXPECT_EQ(db.open("", Database::kOpenReadWriteCreate).kind, StorageErrorCode::STORAGE_KEY_FAILED);
  EXPECT_EQ(db.open("shell-key", Database::kOpenReadWriteCreate), StorageErrorCode{});
  EXPECT_EQ(countRows(db, "s"), 1);
}

TEST_F(DatabaseTest, RuntimeIsSqlcipherWithoutPlainSqlite) {
  Database db("cipher.db");
  ASSERT_EQ(db.open("", Database::kOpenReadWriteCreate), StorageErrorCode{});
  ResultSet version = db.executeQuery("PRAGMA cipher_version");
  ASSERT_TRUE(version.next()) << "PRAGMA cipher_version gave no row: not SQLCipher";
  EXPECT_FALSE(version.getString(0).empty());

  // On Linux this file lists the libraries mapped into the process. SQLite and SQLCipher export
  // the same function names, so with both loaded a call could reach the wrong one.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  bool cipher = false;
  while (std::getline(maps, line)) {
    EXPECT_EQ(line.find("libsqlite3"), std::string::npos) << line;
    if (line.find("libsqlcipher") != std::string::npos) cipher = true;
  }
  EXPECT_TRUE(cipher);
}

TEST_F(DatabaseTest, WalJournalAndSynchronousNormal) {
  Database db("wal.db");
  ASSERT_EQ(db.open("", Database::kOpenReadWriteCreate), StorageErrorCode{});
  ResultSet mode = db.executeQuery("PRAGMA journal_mode");
  ASSERT_TRUE(mode.next());
  EXPECT_EQ(mode.getString(0), "wal");
  mode.close();
  ResultSet sync = db.executeQuery("PRAGMA synchronous");
  ASSERT_TRUE(sync.next());
  // Synchronous is reported as a number, where 1 stands for NORMAL and 2 for FULL.
  EXPECT_EQ(sync.getInt(0), 1);
}

TEST_F(DatabaseTest, InMemoryDatabasesArePrivate) {
  ExtendedConfig::setTestEnvironment(true);
  ExtendedConfig::setInMemoryDatabase(true);
  Database first("memory.db");
  Database second("memory.db");
  ASSERT_EQ(first.open("", Database::kOpenReadWriteCreate), StorageErrorCode{});
  ASSERT_EQ(second.open("", Database::kOpenReadWriteCreate), StorageErrorCode{});
  ASSERT_EQ(first.execute("CREATE TABLE t(v)"), kDbOk);
  EXPECT_EQ(countRows(first, "t"), 0);
  // Both objects have the same name and path. If they shared one database, the table made through
  // the first would be found here and the count would be 0.
  EXPECT_EQ(countRows(second, "t"), -1);  // no such table there
  EXPECT_FALSE(fs::exists(path("memory.db")));
  logger::close();
  int reports = 0;
  for (const auto& line : capture_.veskLines()) {
    if (line.find("Database initially created. path : " + path("memory.db")) != std::string::npos)
      ++reports;
  }
  // Each in-memory database starts without a schema version, so each open counts as a creation and
  // is reported under the path it would have had on disk.
  EXPECT_EQ(reports, 2);
}

// The base class, and with it capture_, is constructed before db_ and destroyed after it. The
// working directory is thus set up when db_ takes its path and still there when db_ closes.
class OpenDatabaseTest : public DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(db_.open("", Database::kOpenReadWriteCreate), StorageErrorCode{});
  }
  Database db_{"test.db"};
};

// Each argument type decides how it is stored.
TEST_F(OpenDatabaseTest, ArgumentTypeDecidesStorageClass) {
  struct Row {
    std::string type;
    std::string text;
    long long length;
  };
  // The numbered placeholder ?1 stands three times for one bound value, so a single argument gives
  // its type, text and length. For a BLOB, length counts bytes; for a TEXT it would count
  // characters.
  auto probe = [this](const auto& value) {
    ResultSet rows = db_.executeQuery("SELECT typeof(?1), CAST(?1 AS TEXT), length(?1)", value);
    EXPECT_TRUE(rows.next());
    return Row{rows.getString(0), rows.getString(1), rows.getLong(2)};
  };
  auto check = [](const Row& row, const char* type, const char* text) {
    EXPECT_EQ(row.type, type) << text;
    EXPECT_EQ(row.text, text);
  };
  check(probe(static_cast<signed char>(-5)), "integer", "-5");
  check(probe(static_cast<short>(-30000)), "integer", "-30000");
  check(probe(2147483647), "integer", "2147483647");
  // This value and the negative one after it lie outside 32 bits, so an overload that bound them
  // as int would change them.
  check(probe(9000000000000000000LL), "integer", "9000000000000000000");
  check(probe(static_cast<long>(-9000000000000000000L)), "integer", "-9000000000000000000");
  check(probe("abc"), "text", "abc");
  // A std::string becomes a BLOB while the literal above became TEXT. The two do not compare equal
  // in SQL, so code that writes with one type and searches with the other finds nothing.
  const Row blob = probe(std::string("abc"));
  check(blob, "blob", "abc");
  EXPECT_EQ(blob.length, 3);
  check(probe(std::vector<char>{'x', 'y'}), "blob", "xy");
  // An empty vector may have a null data pointer, and SQLite binds a null pointer as NULL. In that
  // case typeof would answer "null" instead of "blob".
  const Row empty = probe(std::vector<char>{});
  check(empty, "blob", "");  // an empty array is an empty BLOB, not NULL
}

TEST_F(OpenDatabaseTest, StringsMatchAsBlobsAndKeepNulsAndLength) {
  ASSERT_EQ(db_.execute("CREATE TABLE t(name TEXT, n INTEGER)"), kDbOk);
  const std::string withNul("ke\0y", 4);
  const std::string longText(1 << 20, 'q');
  ASSERT_EQ(db_.executeUpdate("INSERT INTO t VALUES(?, ?)", std::string("abc"), 1), kDbDone);
  ASSERT_EQ(db_.executeUpdate("INSERT INTO t VALUES(?, ?)", withNul, 2), kDbDone);
  ASSERT_EQ(db_.executeUpdate("INSERT INTO t VALUES(?, ?)", longText, 3), kDbDone);
  // This row holds the part of the other name before its NUL. A lookup that cut "ke\0y" short
  // would find this row, and the last query below would answer 4 instead of 2.
  ASSERT_EQ(db_.executeUpdate("INSERT INTO t VALUES(?, ?)", std::string("ke"), 4), kDbDone);

  for (const std::string& name : {std::string("abc"), withNul, longText}) {
    std::string argument = name;
    ResultSet rows = db_.executeQuery("SELECT name, typeof(name) FROM t WHERE name = ?", argument);
    // The cursor copied its argument: changing or dropping it now changes nothing.
    argument.assign(argument.size(), '#');
    argument.clear();
    ASSERT_TRUE(rows.next()) << name.size();
    EXPECT_EQ(rows.getString(0), name);
    // The column is declared TEXT, yet the value stays a BLOB because SQLite's column affinity
    // does not convert BLOBs. A column without an alias is addressed here by the text of its
    // expression.
    EXPECT_EQ(rows.getString("typeof(name)"), "blob");
    EXPECT_FALSE(rows.next());
  }
  // A temporary argument dies before the first step.
  ResultSet rows = db_.executeQuery("SELECT n FROM t WHERE name = ?", std::string("ke\0y", 4));
  ASSERT_TRUE(rows.next());
  EXPECT_EQ(rows.getInt(0), 2);
}

TEST_F(OpenDatabaseTest, CursorEndsCleanlyAndReadsByName) {
  ASSERT_EQ(db_.execute("CREATE TABLE t(a INTEGER, b BLOB, c TEXT)"), kDbOk);
  ASSERT_EQ(db_.execute("INSERT INTO t VALUES(1, NULL, NULL), (2, x'0001', 'two')"), kDbOk);

  // Two result columns are called b, at index 1 and 3, and the second repeats a. In the second row
  // the lookup by name must give the bytes 0 and 1, not the integer 2.
  ResultSet rows = db_.executeQuery("SELECT a, b, c, a AS b FROM t ORDER BY a");
  EXPECT_EQ(rows.columnCount(), 4);
  EXPECT_EQ(rows.getInt(0), 0);  // no row yet
  ASSERT_TRUE(rows.next());
  EXPECT_EQ(rows.getInt("a"), 1);
  EXPECT_TRUE(rows.getBlob("b").empty());  // NULL; the first "b" wins
  EXPECT_EQ(rows.getString("c"), "");
  EXPECT_EQ(rows.getInt(9), 0);  // outside the row
  ASSERT_TRUE(rows.next());
  EXPECT_EQ(rows.getBlob("b"), (std::vector<char>{0, 1}));
  EXPECT_EQ(rows.getString(2), "two");
  // A wrong index gives 0, but an unknown name throws. The exception must leave the cursor usable,
  // since the calls after it read its end.
  try {
    rows.getInt("missing");
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "There is no column by that name. missing");
  }
  int rc = 0;
  // The end of the rows and an error both answer false. The code tells them apart: kDbDone is a
  // normal end, for which hasError stays false.
  EXPECT_FALSE(rows.next(rc));
  EXPECT_EQ(rc, kDbDone);
  EXPECT_EQ(rows.getErrorCode(), kDbDone);
  EXPECT_FALSE(rows.hasError());
  EXPECT_FALSE(rows.next());  // a finished cursor does not start over

  // Moving hands the statement over; the moved-from cursor is closed.
  ResultSet first = db_.executeQuery("SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(first.next());
  ResultSet moved = std::move(first);
  EXPECT_FALSE(first.isOpen());
  EXPECT_FALSE(first.next());
  // The move keeps the position as well. One row was read through the first cursor, so the next
  // step of the new one gives the second row.
  ASSERT_TRUE(moved.next());
  EXPECT_EQ(moved.getInt("a"), 2);
}

TEST_F(OpenDatabaseTest, StatementIsCachedAndNotSharedByTwoOpenCursors) {
  ASSERT_EQ(db_.execute("CREATE TABLE t(v)"), kDbOk);
  ASSERT_EQ(db_.execute("INSERT INTO t VALUES(1), (2)"), kDbOk);
  const std::string sql = "SELECT v FROM t ORDER BY v";
  // Asking twice for the same SQL gives the same statement, so it is prepared once. This reuse is
  // also why two cursors on one text could disturb each other.
  EXPECT_EQ(db_.getStatement(sql), db_.getStatement(sql));

  ResultSet first = db_.executeQuery(sql);
  ASSERT_TRUE(first.next());
  ResultSet second = db_.executeQuery(sql);  // would rewind the first one's statement
  // The second cursor is refused with kDbMisuse while the first is open. Code that needs two
  // cursors over the same query at once has to word the SQL differently or close the first.
  EXPECT_FALSE(second.next());
  EXPECT_TRUE(second.hasError());
  EXPECT_EQ(second.getErrorCode(), kDbMisuse);
  ASSERT_TRUE(first.next());  // undisturbed
  EXPECT_EQ(first.getInt(0), 2);
  first.close();

  // Closing the first cursor frees the statement for use. The third cursor starts at value 1
  // although the first had stopped at 2, so the statement was reset in between.
  ResultSet third = db_.executeQuery(sql);
  ASSERT_TRUE(third.next());
  EXPECT_EQ(third.getInt(0), 1);
}

TEST_F(OpenDatabaseTest, FailedPreparationIsAnErrorUntilTheCauseIsGone) {
  const std::string insert = "INSERT INTO later(v) VALUES(?)";
  // The caller gets kDbMisuse for a statement that could not be prepared. The engine's own code,
  // 1, and its message go to the log, which is checked at the end.
  EXPECT_EQ(db_.executeUpdate(insert, 1), kDbMisuse);
  ResultSet rows = db_.executeQuery("SELECT v FROM later");
  EXPECT_FALSE(rows.next());
  EXPECT_TRUE(rows.hasError());
  EXPECT_EQ(rows.getErrorCode(), kDbMisuse);
  rows.close();

  ASSERT_EQ(db_.execute("CREATE TABLE later(v)"), kDbOk);
  // The same text works once the table exists, so a failed preparation must not be kept in the
  // statement cache. Otherwise this SQL would fail for as long as the connection lives.
  EXPECT_EQ(db_.executeUpdate(insert, 1), kDbDone);
  EXPECT_EQ(countRows(db_, "later"), 1);

  const auto lines = logLines();
  bool logged = false;
  for (const auto& line : lines) {
    if (line.find("[Database] Failed to prepare statement. code : 1, msg : no such table: later") !=
        std::string::npos)
      logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(OpenDatabaseTest, FailedBindIsLoggedAndTheStepStillRuns) {
  ASSERT_EQ(db_.execute("CREATE TABLE t(v)"), kDbOk);
  // There are two values for one placeholder. The bind at position 2 fails with 25, SQLITE_RANGE,
  // but the first value is in place, so the insert runs and still answers kDbDone.
  EXPECT_EQ(db_.executeUpdate("INSERT INTO t VALUES(?)", 1, 2), kDbDone);
  EXPECT_EQ(countRows(db_, "t"), 1);
  bool logged = false;
  for (const auto& line : logLines()) {
    if (line.find("[Statement] Failed to bind argument. code : 25") != std::string::npos)
      logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(OpenDatabaseTest, UpdateErrorsAreAnswered) {
  ASSERT_EQ(db_.execute("CREATE TABLE t(v UNIQUE)"), kDbOk);
  EXPECT_EQ(db_.executeUpdate("INSERT INTO t VALUES(?)", 1), kDbDone);
  EXPECT_EQ(db_.executeUpdate("INSERT INTO t VALUES(?)", 1), SQLITE_CONSTRAINT);
  // A statement that failed has to be reset before it can be bound again. Without that, this
  // insert would suffer from the failure before it, since it uses the same cached statement.
  EXPECT_EQ(db_.executeUpdate("INSERT INTO t VALUES(?)", 2), kDbDone);  // reset after the failure
  EXPECT_EQ(countRows(db_, "t"), 2);
  EXPECT_EQ(db_.commit(), SQLITE_ERROR);  // no transaction
  // The text is 9 + 1 + 12 = 22 bytes with a NUL after the first statement. The engine would read
  // up to the NUL and ignore the rest, so execute refuses the whole text instead of running half
  // of it.
  EXPECT_EQ(db_.execute(std::string("SELECT 1;\0DROP TABLE t", 22)), kDbMisuse);
  EXPECT_EQ(countRows(db_, "t"), 2);
}

TEST_F(OpenDatabaseTest, RowIdsBeyond32BitsThrow) {
  ASSERT_EQ(db_.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v)"), kDbOk);
  // Starting at 2147483646, the next row gets 2147483647, which still fits an int. The one after
  // that gets 2147483648 and does not.
  ASSERT_EQ(db_.execute("INSERT INTO t VALUES(2147483646, 0)"), kDbOk);
  ASSERT_EQ(db_.executeUpdate("INSERT INTO t(v) VALUES(?)", 1), kDbDone);
  EXPECT_EQ(db_.getLastInsertRowId(), 2147483647);
  // The insert itself succeeds; the exception comes when the id is asked for. By then the row is
  // in the table, so a caller that wants it gone needs a transaction to roll back.
  ASSERT_EQ(db_.executeUpdate("INSERT INTO t(v) VALUES(?)", 2), kDbDone);
  try {
    db_.getLastInsertRowId();
    FAIL() << "no exception";
  } catch (const TessletException& e) {
    EXPECT_STREQ(e.what(),
                 "There are too many rows in database. int is not enought to represent id");
  }
}

TEST_F(DatabaseTest, ReadOnlyConnectionFailsWritesAndChangesNothing) {
  makeFile("ro.db", "");
  Database db("ro.db");
  ASSERT_EQ(db.open("", SQLITE_OPEN_READONLY), StorageErrorCode{});
  EXPECT_EQ(db.getVersion(), 113);
  EXPECT_EQ(db.executeUpdate("INSERT INTO t VALUES(?)", 2), SQLITE_READONLY);
  EXPECT_EQ(db.execute("DELETE FROM t"), SQLITE_READONLY);
  // updateVersion reports the refused write as false, and the version known to the object must not
  // move to 5 when the file still says 113.
  EXPECT_FALSE(db.updateVersion(5));
  EXPECT_EQ(db.getVersion(), 113);
  EXPECT_EQ(countRows(db, "t"), 1);
}

TEST_F(DatabaseTest, ClosingLeavesLiveCursorsHarmless) {
  Database db("close.db");
  ASSERT_EQ(db.open("", Database::kOpenReadWriteCreate), StorageErrorCode{});
  ResultSet rows = db.executeQuery("SELECT 1");
  // The close succeeds although a cursor is still alive. Afterwards that cursor answers false with
  // kDbMisuse instead of stepping a statement of a closed connection, and new statements are
  // refused with the same code.
  EXPECT_TRUE(db.close());
  EXPECT_FALSE(rows.next());
  EXPECT_EQ(rows.getErrorCode(), kDbMisuse);
  EXPECT_EQ(db.executeUpdate("SELECT 1"), kDbMisuse);
}

// The password never shows in a log line, nor do bound values in the SQL log.
TEST_F(DatabaseTest, LogsCarryNeitherPasswordNorBoundValues) {
  // The trace level and the SQL log are both turned on so that statements really reach the log.
  // Without them the search for secrets would pass on an almost empty file.
  Config::setLogLevel(Config::LogLevel::trace);
  Config::enableSQLiteLog(true);
  // The password and the stored name both contain "Secret", so one search covers the two. The
  // rejected password below contains "Wrong" and has a search of its own.
  const std::string password = "pw-Secret-4711";
  const std::string secretName = "name-Secret-0815";
  {
    Database db("log.db");
    ASSERT_EQ(db.open(password, Database::kOpenReadWriteCreate), StorageErrorCode{});
    ASSERT_EQ(db.execute("CREATE TABLE t(name)"), kDbOk);
    ASSERT_EQ(db.executeUpdate("INSERT INTO t VALUES(?)", secretName), kDbDone);
    ResultSet rows = db.executeQuery("SELECT name FROM t WHERE name = ?", secretName);
    ASSERT_TRUE(rows.next());
  }
  Database wrong("log.db");
  EXPECT_EQ(wrong.open("pw-Wrong-4711", Database::kOpenReadWriteCreate).kind,
            StorageErrorCode::STORAGE_KEY_FAILED);

  const auto lines = logLines();
  // Guards against a pass that proves nothing: the INSERT has to appear in the log with its
  // placeholder, which shows that the statement was logged and its value was left out.
  bool traced = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("Wrong"), std::string::npos) << line;
    if (line.find("[T] ") != std::string::npos &&
        line.find("[Database] INSERT INTO t VALUES(?)") != std::string::npos)
      traced = true;
  }
  EXPECT_TRUE(traced) << "the SQL log wrote no statement";
  for (const auto& line : capture_.veskLines()) {
    EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tesslet
