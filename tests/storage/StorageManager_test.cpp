// Storage manager: file names, refused names, one queue per registry name
// (shared, reopened after release, racing getters), open failures that
// register nothing, and keyed files as the sqlcipher shell sees them.
#include "storage/StorageManager.h"

#include <gtest/gtest.h>
#include <tesslet/Config.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/ExtendedConfig.h"
#include "core/Logger.h"
#include "storage/ClientStorage.h"
#include "storage/DatabaseQueue.h"
#include "storage/DatatypeStorage.h"
#include "storage/Sqlite.h"
#include "support/LogCapture.h"
#include "support/SqlcipherShell.h"

namespace tesslet {
namespace {

namespace fs = std::filesystem;
using tesslet_test::LogCapture;

// Checks the storage getters against real database files in a per-test directory, judging them by
// the returned storage, its error code, the files on disk and the messages in the log. A queue
// lives while some storage holds it, so the tests keep or drop the returned pointers to decide
// whether the next getter shares a queue or opens one. Log counts show which of the two happened.
constexpr const char* kShell = tesslet_test::kSqlcipherShell;

class StorageManagerTest : public ::testing::Test {
 protected:
  // The capture member is constructed before this body runs, so the log directory is in place by
  // then. The queue tests count messages, hence the most detailed level.
  StorageManagerTest() { Config::setLogLevel(Config::LogLevel::trace); }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(capture.dir().path())) {
      const std::string name = entry.path().filename().string();
      // Names that begin with either prefix are left out, so a test must not give its database
      // such a name and expect to find it here.
      if (name.find("tesslet") != 0 && name.find("vesk") != 0) names.push_back(name);
    }
    // Directory iteration has no set order; sorting lets callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Callers go on using storages and count again later, so they rely on logging resuming after the
  // close and on earlier lines being kept: counts are running totals.
  std::vector<std::string> logLines() {
    logger::close();
    return capture.logLines();
  }

  int countLines(const std::string& text) {
    int n = 0;
    // Adds 0 or 1 for a line, so a text that occurs twice in one line counts once.
    for (const auto& line : logLines()) n += line.find(text) != std::string::npos;
    return n;
  }

  LogCapture capture;  // also the working directory
};

TEST(SanitizeName, AppendsDbUnlessTheNameContainsIt) {
  // The search is case sensitive and accepts .db at any position: my.dbx holds it and stays, while
  // x.DB does not and becomes x.DB.db.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "abc.db"},   {"abc.db", "abc.db"}, {"my.dbx", "my.dbx"},
      {"x.DB", "x.DB.db"}, {"a.db.b", "a.db.b"}, {".d", ".d.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(storage::sanitizeName(c.first), c.second) << c.first;
}

TEST_F(StorageManagerTest, NamesThatAreNoPlainFileNameAreRefused) {
  // The explicit lengths keep the zero bytes. Without them "a\0b" would shrink to the acceptable
  // name "a", and "\0" to the empty name already listed.
  const std::string refused[] = {
      "", "a/b", "../escape", "/tmp/abs", std::string("a\0b", 3), std::string("\0", 1)};
  for (const std::string& name : refused) {
    StorageErrorCode code;
    EXPECT_FALSE(storage::getClientStorage(name, "", code));
    EXPECT_EQ(code, (StorageErrorCode{StorageErrorCode::STORAGE_OPEN_FAILED, kDbCantOpen}));
    // A fresh code shows that the second getter sets the error itself.
    StorageErrorCode code2;
    EXPECT_FALSE(storage::getDatatypeStorage(name, "", code2));
    EXPECT_EQ(code2, code);
  }
  EXPECT_TRUE(files().empty());
  // "../escape" would land beside the working directory, where files() does not look.
  EXPECT_FALSE(fs::exists(fs::path(capture.dir().path()).parent_path() / "escape.db"));

  // Ordinary names, even odd ones, keep their exact file names.
  const std::string ordinary[] = {"ws key \xc3\xbc", "..", "a\\b", "-x", "workspace.db"};
  for (const std::string& name : ordinary) {
    StorageErrorCode code;
    EXPECT_TRUE(storage::getClientStorage(name, "", code)) << name;
    EXPECT_EQ(code, StorageErrorCode{});
  }
  // In byte order, as files() sorts: '-' (0x2d) before '.' (0x2e) before letters. ".." gains the
  // suffix and becomes the plain file "...db", not the parent directory.
  const std::vector<std::string> expected = {"-x.db", "...db", "a\\b.db", "workspace.db",
                                             "ws key \xc3\xbc.db"};
  std::vector<std::string> databases;
  for (const auto& name : files()) {
    // The size test comes first because size() - 3 is unsigned and would wrap for shorter names.
    // Companion files such as -wal are dropped by the suffix check.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0) databases.push_back(name);
  }
  EXPECT_EQ(databases, expected);
}

TEST_F(StorageManagerTest, OneQueuePerNameWhileAnyStorageLives) {
  StorageErrorCode code;
  auto first = storage::getClientStorage("shared", "pw", code);
  ASSERT_TRUE(first);
  EXPECT_EQ(code, StorageErrorCode{});
  // A second caller with the same password shares the queue; its code stays {0, 0}.
  StorageErrorCode second;
  auto again = storage::getClientStorage("shared", "pw", second);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getQueue(), first->getQueue());
  EXPECT_EQ(second, StorageErrorCode{});
  auto datatypes = storage::getDatatypeStorage("shared", "pw", second);
  ASSERT_TRUE(datatypes);
  EXPECT_EQ(datatypes->getQueue(), first->getQueue());

  // A workspace file: getTessletStorage and getDatatypeStorage share one.
  Config::setDatabasePassword("configured");
  auto workspace = storage::getTessletStorage("workspace", code);
  ASSERT_TRUE(workspace);
  EXPECT_EQ(storage::getDatatypeStorage("workspace")->getQueue(), workspace->getQueue());

  // abc and abc.db name one file through two queues.
  auto plain = storage::getClientStorage("abc", "", code);
  auto suffixed = storage::getClientStorage("abc.db", "", code);
  ASSERT_TRUE(plain && suffixed);
  EXPECT_NE(plain->getQueue(), suffixed->getQueue());
  int rc = kDbOk;
  plain->insertClient(Client::createNew("seen"), rc);
  EXPECT_EQ(rc, kDbDone);
  int listed = 0;
  EXPECT_EQ(suffixed->getClientList(listed), std::vector<std::string>{"seen"});
  EXPECT_EQ(listed, kDbDone);

  EXPECT_EQ(countLines("Created DatabaseQueue 'shared'"), 1);
  EXPECT_EQ(countLines("Return existing DatabaseQueue 'shared'"), 2);

  // Once every holder is gone the file is opened anew.
  std::weak_ptr<DatabaseQueue> old = first->getQueue();
  first.reset();
  again.reset();
  datatypes.reset();
  EXPECT_TRUE(old.expired());
  auto reopened = storage::getClientStorage("shared", "pw", code);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(countLines("Created DatabaseQueue 'shared'"), 2);

  // closeStorage forgets the entry: the next getter opens another queue.
  storage::closeStorage("shared");
  auto separate = storage::getClientStorage("shared", "pw", code);
  ASSERT_TRUE(separate);
  EXPECT_NE(separate->getQueue(), reopened->getQueue());

  for (const auto& line : logLines()) {
    EXPECT_EQ(line.find("configured"), std::string::npos) << line;
    EXPECT_EQ(line.find("pw"), std::string::npos) << line;
  }
}

TEST_F(StorageManagerTest, FailedOpensRegisterNothing) {
  // A file with schema version 100, written by an older library with the
  // rollback journal: refused and left byte for byte as it was (no journal
  // switch, no tables, no version).
  const std::string old = capture.dir().file("old.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(old.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "PRAGMA journal_mode=DELETE; CREATE TABLE t(v); PRAGMA user_version=100",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close_v2(db);
  }
  const std::string before = tesslet_test::readFile(old);
  // Bytes 18 and 19 of an SQLite header are the write and read format versions: 1 means rollback
  // journal, 2 means WAL. An opener that switched the mode would change them.
  ASSERT_EQ(before.substr(18, 2), std::string("\x01\x01", 2));  // rollback journal
  StorageErrorCode code;
  EXPECT_FALSE(storage::getDatatypeStorage("old", "", code));
  EXPECT_EQ(code, (StorageErrorCode{StorageErrorCode::STORAGE_NEEDS_MIGRATION, 0}));
  // Cleared so that the code of the previous call cannot pass for this one's.
  code = {};
  EXPECT_FALSE(storage::getClientStorage("old", "", code));
  EXPECT_EQ(code, (StorageErrorCode{StorageErrorCode::STORAGE_NEEDS_MIGRATION, 0}));
  EXPECT_EQ(tesslet_test::readFile(old), before);
  EXPECT_FALSE(fs::exists(old + "-wal"));

  // A wrong key: kind 1, nothing registered, so the right key still opens.
  ASSERT_TRUE(storage::getClientStorage("keyed", "right", code));
  code = {};
  EXPECT_FALSE(storage::getClientStorage("keyed", "wrong", code));  // the first is gone
  EXPECT_EQ(code, (StorageErrorCode{StorageErrorCode::STORAGE_KEY_FAILED, kDbNotADb}));
  code = {};
  auto right = storage::getClientStorage("keyed", "right", code);
  EXPECT_TRUE(right);
  EXPECT_EQ(code, StorageErrorCode{});
  // The two opens with the right key; the wrong one adds none.
  EXPECT_EQ(countLines("Created DatabaseQueue 'keyed'"), 2);
  EXPECT_EQ(countLines("Created DatabaseQueue 'old'"), 0);
}

// A live queue goes only to the password that opened it; any other gets the
// key failure a fresh open would give, whichever order the callers come in.
TEST_F(StorageManagerTest, ALiveQueueIsSharedOnlyWithItsOwnPassword) {
  struct Case {
    const char* name;
    const char* opening;  // the password the live queue was opened with
    const char* other;    // a later caller's
  };
  const Case cases[] = {
      {"keyed", "s3cret-right", "s3cret-wrong"},
      {"keyed-vs-plain", "s3cret-right", ""},
      {"plain", "", "s3cret-wrong"},
      {"prefix", "s3cret-right", "s3cret-righ"},
      {"case", "s3cret-right", "S3cret-right"},
  };
  using Getter = std::function<bool(const std::string&, const std::string&, StorageErrorCode&)>;
  const std::pair<const char*, Getter> getters[] = {
      {"client", [](const std::string& n, const std::string& p, StorageErrorCode& c) {
         return storage::getClientStorage(n, p, c) != nullptr;
       }},
      {"datatype", [](const std::string& n, const std::string& p, StorageErrorCode& c) {
         return storage::getDatatypeStorage(n, p, c) != nullptr;
       }},
      {"queue", [](const std::string& n, const std::string& p, StorageErrorCode& c) {
         return storage::getOrCreateDatabaseQueue(n, p, c) != nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageErrorCode code;
    auto live = storage::getClientStorage(c.name, c.opening, code);
    ASSERT_TRUE(live);
    for (const auto& [what, get] : getters) {
      SCOPED_TRACE(what);
      StorageErrorCode refused;
      EXPECT_FALSE(get(c.name, c.other, refused));
      EXPECT_EQ(refused, (StorageErrorCode{StorageErrorCode::STORAGE_KEY_FAILED, kDbNotADb}));
      StorageErrorCode shared;
      EXPECT_TRUE(get(c.name, c.opening, shared));
      EXPECT_EQ(shared, StorageErrorCode{});
    }
    // The refusals changed nothing: the live queue is still the one.
    StorageErrorCode again;
    EXPECT_EQ(storage::getClientStorage(c.name, c.opening, again)->getQueue(), live->getQueue());
  }
  // The other way round: a wrong password first, while nothing is open,
  // registers nothing, and the right one then opens the file.
  {
    StorageErrorCode code;
    EXPECT_FALSE(storage::getClientStorage("keyed", "s3cret-wrong", code));
    EXPECT_EQ(code, (StorageErrorCode{StorageErrorCode::STORAGE_KEY_FAILED, kDbNotADb}));
    code = {};
    EXPECT_TRUE(storage::getClientStorage("keyed", "s3cret-right", code));
    EXPECT_EQ(code, StorageErrorCode{});
  }
  // The Database's own lines say nothing of the password; the manager's neither.
  const std::vector<std::string> lines = logLines();
  int refusals = 0;
  for (const auto& line : lines) {
    refusals += line.find("the password is not the one it was opened with") != std::string::npos;
    for (const char* secret : {"s3cret", "S3cret"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  EXPECT_EQ(refusals, 3 * 5);
}

TEST_F(StorageManagerTest, RacingGettersShareTheQueueTheFirstCreated) {
  constexpr int kThreads = 8;
  // Sized up front so that each thread writes its own element without a lock. Holding the results
  // also keeps the queue alive; otherwise it could expire between two getters and be created
  // again.
  std::vector<std::shared_ptr<DatatypeStorage>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while threads run.
    threads.emplace_back([&, i] {
      StorageErrorCode code;
      got[i] = storage::getDatatypeStorage("race", "pw", code);
      EXPECT_EQ(code, StorageErrorCode{});
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& storage : got) {
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->getQueue(), got[0]->getQueue());
  }
  EXPECT_EQ(countLines("Created DatabaseQueue 'race'"), 1);
}

// Output and exit status of the sqlcipher shell counting the clients.
tesslet_test::ShellResult shell(const std::string& path, const std::string& key) {
  return tesslet_test::runShell(path, "SELECT count(*) FROM client;", key);
}

TEST_F(StorageManagerTest, KeyedFilesCannotBeReadWithoutTheKey) {
  if (!tesslet_test::sqlcipherShellAvailable()) GTEST_SKIP() << kShell << " is not installed";
  StorageErrorCode code;
  {
    // The enclosing block releases the storage, and with it the queue, before the file is read
    // from outside.
    auto clients = storage::getClientStorage("secret", "the-key", code);
    ASSERT_TRUE(clients);
    int rc = kDbOk;
    clients->insertClient(Client::createNew("someone"), rc);
    ASSERT_EQ(rc, kDbDone);
  }
  const std::string path = capture.dir().file("secret.db");
  EXPECT_EQ(tesslet_test::readFile(path).find("someone"), std::string::npos);
  // An unencrypted database starts with this text, so its absence shows that the header is
  // encrypted too.
  EXPECT_EQ(tesslet_test::readFile(path).find("SQLite format 3"), std::string::npos);

  for (const char* key : {"", "wrong"}) {
    const auto refused = shell(path, key);
    EXPECT_NE(refused.status, 0) << key;
    EXPECT_NE(refused.output.find("file is encrypted or is not a database"), std::string::npos)
        << refused.output;
  }
  const auto opened = shell(path, "the-key");
  EXPECT_EQ(opened.status, 0) << opened.output;
  // The one client inserted above, followed by the shell's newline.
  EXPECT_EQ(opened.output, "1\n");
}

}  // namespace
}  // namespace tesslet
