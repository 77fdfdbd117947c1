// TessletManager: one handle per open name, the argument checks of both
// getters in their order, the client's own file named after the digest of
// its name, wrong passwords (also while the file is open), a client file
// kept to its workspace, a failed load, dropAllClients refusing while a
// handle is held, the workspace file that lists and deletes stored clients,
// the error code texts, a failed read of the workspace file's clients, and
// process exit with live clients (the registry's clean-up closes them), also
// while a failure callback closes one, like dropAllClients.
#include <gtest/gtest.h>

#include <tesslet/IntCounter.h>
#include <tesslet/TessletManager.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/Hash.h"
#include "storage/Database.h"
#include "storage/DatabaseQueue.h"
#include "support/ClientFixture.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace tesslet {
namespace {

using tesslet_test::eventually;

// True for whatever stat can reach, a directory included; a missing path and any other stat error
// both read as false.
bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

class TessletManagerTest : public tesslet_test::ClientFixture {
 protected:
  std::string file(const std::string& name) const { return capture_.dir().file(name); }
};

TEST_F(TessletManagerTest, AnOpenNameGivesTheSameHandleWhateverTheOtherArguments) {
  auto c = client("same");
  // Starts as an error, so the OK checked below must have been written by the call itself.
  TessletManager::ErrorCode code = TessletManager::DATABASE_ERROR;
  // For a name that is not open, the null authentication and the empty workspace key would each be
  // refused. Getting c back shows that getClient looks among the open handles before it checks its
  // arguments, and that the password plays no part either.
  EXPECT_EQ(TessletManager::getClient(nullptr, "", "same", "another password", code), c);
  EXPECT_EQ(code, TessletManager::OK);
  EXPECT_EQ(TessletManager::getClient("same"), c);
  EXPECT_FALSE(TessletManager::getClient("other"));
  // One line for each of the two getters that found it; the miss for 'other' adds none.
  EXPECT_EQ(logCount("Found client 'same' in Memory"), 2);
  // getTesslet checks its arguments first.
  EXPECT_FALSE(TessletManager::getTesslet(nullptr, kWorkspace, "same", code));
  EXPECT_EQ(code, TessletManager::NULL_AUTHENTICATION);
}

TEST_F(TessletManagerTest, ArgumentsAreCheckedInOrder) {
  struct Case {
    bool authentication;
    const char* workspace;
    const char* name;
    TessletManager::ErrorCode expected;
    const char* line;
  };
  // Each row leaves the arguments after the tested one empty as well, so the code shows which
  // check runs first: the first row breaks all three rules and must still give
  // NULL_AUTHENTICATION.
  const Case cases[] = {
      {false, "", "", TessletManager::NULL_AUTHENTICATION, "Authentication is null"},
      {true, "", "", TessletManager::EMPTY_WORKSPACE, "Workspace key is empty"},
      {true, "ws", "", TessletManager::EMPTY_CLIENT_NAME, "Client name is empty"},
  };
  for (const Case& each : cases) {
    for (const bool workspaceFile : {false, true}) {
      SCOPED_TRACE(std::string(each.line) + (workspaceFile ? " (getTesslet)" : " (getClient)"));
      const auto authentication = each.authentication ? oauth() : nullptr;
      TessletManager::ErrorCode code = TessletManager::OK;
      const auto made =
          workspaceFile
              ? TessletManager::getTesslet(authentication, each.workspace, each.name, code)
              : TessletManager::getClient(authentication, each.workspace, each.name, "", code);
      EXPECT_FALSE(made);
      EXPECT_EQ(code, each.expected);
    }
    // Two lines per row, one from getClient and one from getTesslet.
    EXPECT_EQ(logCount(each.line), 2);
  }
}

TEST_F(TessletManagerTest, AClientHasItsOwnFileNamedAfterTheDigestOfItsName) {
  auto c = client("own-file");
  const std::string digest = util::hash("own-file");
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_TRUE(fileExists(file(digest + ".db")));
  // Nothing has opened the client yet, so it has no number from the service and is still Offline.
  EXPECT_EQ(c->getImpl().getClientRecord().getNum(), ClientId::CLIENT_NUM_NOT_ASSIGNED);
  EXPECT_EQ(c->getState(), ClientState::Offline);
  EXPECT_EQ(logCount("Created new client 'own-file'"), 1);
  EXPECT_EQ(authentication::BaseAuthentication::from(c->getAuthentication())->getWorkspaceKey(),
            kWorkspace);

  c->close();
  EXPECT_EQ(logCount("Closed TessletClient"), 1);
  // The old handle must be gone before the name is asked for again. Were it still open, the getter
  // would find it in memory and the disk line below would not appear.
  forget(c);
  c.reset();
  auto again = client("own-file");
  EXPECT_EQ(logCount("Found client 'own-file' on Disk"), 1);
  // Counted since the start of the test: still 1 means the second call read the stored client and
  // created none.
  EXPECT_EQ(logCount("Created new client 'own-file'"), 1);
}

// A wrong password never opens the data: not while another handle keeps the
// file open (even a closed client's), not on a file nobody holds, whichever
// comes first; plain files included.
TEST_F(TessletManagerTest, AWrongPasswordIsRefusedWhetherOrNotTheFileIsOpen) {
  struct Case {
    const char* name;
    const char* right;
    const char* wrong;
  };
  const Case cases[] = {
      {"keyed", "password-keyed", "not the password"},
      {"keyed-given-none", "password-keyed-given-none", ""},
      {"plain-given-one", "", "a password"},
  };
  const auto get = [](const Case& c, const char* password, TessletManager::ErrorCode& code) {
    return TessletManager::getClient(oauth(), kWorkspace, c.name, password, code);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TessletManager::ErrorCode code = TessletManager::OK;
    auto first = get(c, c.right, code);
    ASSERT_TRUE(first);
    first->close();  // out of the registry; the handle keeps the file open
    EXPECT_FALSE(get(c, c.wrong, code));
    EXPECT_EQ(code, TessletManager::WRONG_PASSWORD);
    auto second = get(c, c.right, code);
    ASSERT_TRUE(second);
    EXPECT_EQ(code, TessletManager::OK);
    second->close();

    // Nothing holds the file now: a wrong password first, then the right one.
    const int closedBefore = logCount("DatabaseQueue is being destroyed");
    first.reset();
    second.reset();
    ASSERT_EQ(logCount("DatabaseQueue is being destroyed"), closedBefore + 1);
    EXPECT_FALSE(get(c, c.wrong, code));
    EXPECT_EQ(code, TessletManager::WRONG_PASSWORD);
    auto third = get(c, c.right, code);
    ASSERT_TRUE(third);
    EXPECT_EQ(logCount("Found client '" + std::string(c.name) + "' on Disk"), 2);
    third->close();
    EXPECT_FALSE(get(c, c.wrong, code));  // and again while it is open
    EXPECT_EQ(code, TessletManager::WRONG_PASSWORD);
  }
}

// The same for workspace files, keyed with the configured password.
TEST_F(TessletManagerTest, AChangedDatabasePasswordIsRefusedForTheWorkspaceFile) {
  struct ConfiguredPassword {
    ~ConfiguredPassword() { Config::setDatabasePassword(""); }
  } restore;
  TessletManager::ErrorCode code = TessletManager::OK;
  Config::setDatabasePassword("workspace-password");
  auto a = TessletManager::getTesslet(oauth(), "ws-keyed", "a", code);
  ASSERT_TRUE(a);
  Config::setDatabasePassword("another-password");
  EXPECT_FALSE(TessletManager::getTesslet(oauth(), "ws-keyed", "b", code));
  EXPECT_EQ(code, TessletManager::WRONG_PASSWORD);
  Config::setDatabasePassword("workspace-password");
  auto b = TessletManager::getTesslet(oauth(), "ws-keyed", "b", code);
  ASSERT_TRUE(b);
  a->close();
  b->close();
  a.reset();
  b.reset();

  Config::setDatabasePassword("another-password");
  EXPECT_FALSE(TessletManager::getTesslet(oauth(), "ws-keyed", "a", code));
  EXPECT_EQ(code, TessletManager::WRONG_PASSWORD);
  Config::setDatabasePassword("workspace-password");
  EXPECT_TRUE(TessletManager::getTesslet(oauth(), "ws-keyed", "a", code));
  EXPECT_EQ(code, TessletManager::OK);
}

// A client name reused in another workspace: the client's own file belongs
// to the workspace that opened it first, and another workspace is refused
// (while the file is open, once nothing holds it, and after it is opened
// anew, as after a restart); a name still in the registry is returned as it
// is, whatever the workspace.
TEST_F(TessletManagerTest, AClientFileBelongsToTheWorkspaceThatOpenedItFirst) {
  const std::string refusal =
      "The database of client 'same' belongs to workspace 'wsA', not to workspace 'wsB'";
  TessletManager::ErrorCode code = TessletManager::OK;
  auto inA = client("same", nullptr, "wsA");
  ASSERT_TRUE(inA);
  Datatype::ErrorCode dt = Datatype::OK;
  ASSERT_TRUE(IntCounter::getInstance(inA, "of-wsA", dt));

  EXPECT_EQ(TessletManager::getClient(oauth(), "wsB", "same", "password-same", code), inA);
  EXPECT_EQ(code, TessletManager::OK);
  EXPECT_EQ(TessletManager::getTesslet(oauth(), "wsB", "same", code), inA);
  EXPECT_EQ(code, TessletManager::OK);
  EXPECT_EQ(inA->getImpl().getWorkspaceKey(), "wsA");

  inA->close();  // out of the registry; the handle keeps the file open
  EXPECT_FALSE(TessletManager::getClient(oauth(), "wsB", "same", "password-same", code));
  EXPECT_EQ(code, TessletManager::DATABASE_ERROR);
  EXPECT_EQ(logCount(refusal), 1);
  forget(inA);
  const int closedBefore = logCount("DatabaseQueue is being destroyed");
  inA.reset();
  ASSERT_EQ(logCount("DatabaseQueue is being destroyed"), closedBefore + 1);
  for (int reopened = 0; reopened < 2; ++reopened) {
    EXPECT_FALSE(TessletManager::getClient(oauth(), "wsB", "same", "password-same", code));
    EXPECT_EQ(code, TessletManager::DATABASE_ERROR);
  }
  EXPECT_EQ(logCount(refusal), 3);
  EXPECT_EQ(logCount("Created new client 'same'"), 1);  // nothing was loaded for wsB

  auto again = client("same", nullptr, "wsA");
  ASSERT_TRUE(again);
  EXPECT_EQ(logCount("Found client 'same' on Disk"), 1);
  EXPECT_TRUE(IntCounter::getReplayer(again, "of-wsA"));
}

// A file written before files recorded their workspace belongs to the first
// workspace that opens it; a workspace key and the same key with ".db" name
// one workspace file, and the second is refused.
TEST_F(TessletManagerTest, AFileWithoutItsWorkspaceTakesTheFirstThatOpensIt) {
  {
    auto legacy = client("legacy", nullptr, "wsOld");
    ASSERT_TRUE(legacy);
    legacy->close();
    forget(legacy);
    StorageErrorCode error;
    auto storage = storage::getClientStorage(util::hash("legacy"), "password-legacy", error);
    ASSERT_TRUE(storage);
    int rc = -1;
    storage->getQueue()->inDatabase([&](Database& db) { rc = db.execute("DROP TABLE workspace"); });
    ASSERT_EQ(rc, kDbOk);
  }
  TessletManager::ErrorCode code = TessletManager::OK;
  auto taken = TessletManager::getClient(oauth(), "wsNew", "legacy", "password-legacy", code);
  ASSERT_TRUE(taken);
  EXPECT_EQ(logCount("Found client 'legacy' on Disk"), 1);
  taken->close();
  taken.reset();
  EXPECT_FALSE(TessletManager::getClient(oauth(), "wsOld", "legacy", "password-legacy", code));
  EXPECT_EQ(code, TessletManager::DATABASE_ERROR);
  EXPECT_EQ(logCount("The database of client 'legacy' belongs to workspace 'wsNew', not to "
                     "workspace 'wsOld'"),
            1);

  auto plain = TessletManager::getTesslet(oauth(), "abc", "first", code);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(TessletManager::getTesslet(oauth(), "abc.db", "second", code));
  EXPECT_EQ(code, TessletManager::DATABASE_ERROR);
  EXPECT_EQ(logCount("The database of client 'second' belongs to workspace 'abc', not to "
                     "workspace 'abc.db'"),
            1);
  EXPECT_EQ(TessletManager::getLocalTessletsInWorkspace("abc"), std::vector<std::string>{"first"});
  // Listing and deleting through the other name reach nothing of "abc".
  plain->close();
  plain.reset();
  EXPECT_TRUE(TessletManager::getLocalTessletsInWorkspace("abc.db").empty());
  EXPECT_FALSE(TessletManager::deleteLocalTesslet("abc.db", "first"));
  EXPECT_EQ(logCount("The database of workspace 'abc.db' belongs to workspace 'abc'"), 2);
  EXPECT_EQ(TessletManager::getLocalTessletsInWorkspace("abc"), std::vector<std::string>{"first"});
}

TEST_F(TessletManagerTest, AClientWhoseDatatypesDoNotLoadIsClosedAndNotRegistered) {
  {
    auto c = client("broken");
    StorageErrorCode error;
    auto storage =
        storage::getClientStorage(util::hash("broken"), "password-broken", error);
    // A datatype table without its columns: loading from it fails.
    int rc = -1;
    // The lambda writes rc by reference. It starts at -1, so the assertion below also fails if the
    // lambda never ran.
    storage->getQueue()->inDatabase([&](Database& db) {
      rc = db.execute("DROP TABLE datatype");
      // Runs after a successful drop alone, so rc keeps the first failure.
      if (rc == kDbOk) rc = db.execute("CREATE TABLE datatype (id INTEGER PRIMARY KEY)");
    });
    ASSERT_EQ(rc, kDbOk);
    c->close();
    forget(c);
  }
  TessletManager::ErrorCode code = TessletManager::OK;
  // The password is right this time, so the call gets past that check and fails while loading the
  // datatypes.
  EXPECT_FALSE(
      TessletManager::getClient(oauth(), kWorkspace, "broken", "password-broken", code));
  EXPECT_EQ(code, TessletManager::DATABASE_ERROR);
  EXPECT_EQ(logCount("Unable to initialize TessletClient 'broken' due to Database error"), 1);
  // The getter by name finds open handles; an empty result shows the half-loaded client was not
  // left among them.
  EXPECT_FALSE(TessletManager::getClient("broken"));
}

TEST_F(TessletManagerTest, DropAllClientsRefusesWhileACallerHoldsAClient) {
  TessletManager::ErrorCode code = TessletManager::OK;
  auto held = TessletManager::getClient(oauth(), kWorkspace, "held", "", code);
  ASSERT_TRUE(held);
  auto other = TessletManager::getClient(oauth(), kWorkspace, "other", "", code);
  // The manager keeps 'other' open without this reference, so 'held' alone stands in the way of
  // the drop.
  other.reset();
  EXPECT_FALSE(TessletManager::dropAllClients());
  // Two references: the manager's own and the variable held. A count above the manager's one is
  // what blocks the drop.
  EXPECT_EQ(logCount("Dropping all clients has failed. becuase held has reference count 2"), 1);
  // Nothing was closed.
  EXPECT_EQ(held->openAndWait(), ClientResult::OK);
  EXPECT_TRUE(TessletManager::getClient("other"));

  held.reset();
  EXPECT_TRUE(TessletManager::dropAllClients());
  EXPECT_EQ(logCount("Successfully dropped all clients"), 1);
  EXPECT_FALSE(TessletManager::getClient("held"));
  EXPECT_FALSE(TessletManager::getClient("other"));
}

TEST_F(TessletManagerTest, TheWorkspaceFileListsAndDeletesItsClients) {
  EXPECT_TRUE(TessletManager::getLocalTessletsInWorkspace("").empty());
  // Asking about an unknown workspace gives an empty list, yet creates its file, as the next check
  // shows. That file carries the workspace key itself, not a digest.
  EXPECT_TRUE(TessletManager::getLocalTessletsInWorkspace("ws-new").empty());
  EXPECT_TRUE(fileExists(file("ws-new.db")));

  TessletManager::ErrorCode code = TessletManager::OK;
  auto a = TessletManager::getTesslet(oauth(), "ws-shared", "a", code);
  auto b = TessletManager::getTesslet(oauth(), "ws-shared", "b", code);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  // Vectors are compared, so the order of the names counts too.
  EXPECT_EQ(TessletManager::getLocalTessletsInWorkspace("ws-shared"),
            (std::vector<std::string>{"a", "b"}));
  // Both live in one file: a's datatype is b's neighbour there, not b's.
  Datatype::ErrorCode dt = Datatype::OK;
  ASSERT_TRUE(IntCounter::getInstance(a, "shared-file", dt));
  // Nothing for b, while the same lookup through a succeeds: the miss comes from the owner, not
  // from a counter that was not stored.
  EXPECT_FALSE(IntCounter::getReplayer(b, "shared-file"));
  EXPECT_TRUE(IntCounter::getReplayer(a, "shared-file"));

  EXPECT_FALSE(TessletManager::deleteLocalTesslet("ws-shared", "a"));  // loaded
  EXPECT_FALSE(TessletManager::deleteLocalTesslet("", "a"));
  EXPECT_FALSE(TessletManager::deleteLocalTesslet("ws-shared", "never-stored"));
  // Closing and releasing a is what turns the refusal above into a success; b stays open on the
  // same file meanwhile.
  a->close();
  a.reset();
  EXPECT_TRUE(TessletManager::deleteLocalTesslet("ws-shared", "a"));
  EXPECT_EQ(TessletManager::getLocalTessletsInWorkspace("ws-shared"),
            (std::vector<std::string>{"b"}));
  // The three refusals and the one deletion all leave this error line unwritten.
  EXPECT_EQ(logCount("failed to delete TessletClient"), 0);
}

TEST_F(TessletManagerTest, AFailedReadOfTheWorkspaceClientsIsLogged) {
  StorageErrorCode error;
  const auto storage = storage::getTessletStorage("ws-unreadable", error);
  ASSERT_TRUE(storage);
  // A client table without its columns: the names cannot be read.
  int rc = -1;
  storage->getQueue()->inDatabase([&](Database& db) {
    rc = db.execute("DROP TABLE client");
    if (rc == kDbOk) rc = db.execute("CREATE TABLE client (id INTEGER PRIMARY KEY)");
  });
  ASSERT_EQ(rc, kDbOk);
  EXPECT_TRUE(TessletManager::getLocalTessletsInWorkspace("ws-unreadable").empty());
  EXPECT_EQ(logCount("Failed to read the clients of workspace 'ws-unreadable'. code : "), 1);
}

TEST(TessletManagerErrorCodeTest, EveryCodeHasItsName) {
  // 3 lies between named codes and -1 below them all; both must fall back to UNKNOWN.
  const std::pair<int, const char*> names[] = {
      {0, "OK"},          {1, "NULL_AUTHENTICATION"}, {2, "EMPTY_WORKSPACE"},
      {3, "UNKNOWN"},     {4, "EMPTY_CLIENT_NAME"},   {8, "WRONG_PASSWORD"},
      {1000, "DATABASE_ERROR"}, {-1, "UNKNOWN"},
  };
  for (const auto& [value, name] : names) {
    const auto code = static_cast<TessletManager::ErrorCode>(value);
    EXPECT_STREQ(toString(code), name) << value;
    EXPECT_STREQ(getErrorCodeAsString(code), name) << value;
  }
}

// Tests of process exit run a child: this binary run again (the threadsafe
// style), which finds the parent's service in the environment; the child's
// alarm ends it if its exit hangs.
constexpr const char* kExitHttp = "TESSLET_TEST_EXIT_CLIENTS_HTTP";
constexpr const char* kExitPush = "TESSLET_TEST_EXIT_CLIENTS_PUSH";
constexpr const char* kExitCa = "TESSLET_TEST_EXIT_CLIENTS_CA";
constexpr const char* kExitDir = "TESSLET_TEST_EXIT_CLIENTS_DIR";

// In the parent: a service and a working directory for the children, named
// in the environment. In a child: nothing (isChild).
class ServiceForChildren {
 public:
  ServiceForChildren() : child_(std::getenv(kExitHttp) != nullptr) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (child_) return;
    certificates_ = std::make_unique<tesslet_test::CertificateFiles>();
    dir_ = std::make_unique<tesslet_test::TempDir>();
    service_ = std::make_unique<tesslet_sync_service::SyncService>(
        tesslet_test::withPushEndpoint(*certificates_));
    service_->addUser("TALVO_OAUTH", tesslet_test::kOAuthToken, tesslet_test::kUserA);
    service_->start();
    ::setenv(kExitHttp, service_->baseUrl().c_str(), 1);
    ::setenv(kExitPush, service_->pushBaseUrl().c_str(), 1);
    ::setenv(kExitCa, certificates_->caFile().c_str(), 1);
    ::setenv(kExitDir, dir_->path().c_str(), 1);
  }
  ~ServiceForChildren() {
    if (child_) return;
    for (const char* name : {kExitHttp, kExitPush, kExitCa, kExitDir}) ::unsetenv(name);
  }
  ServiceForChildren(const ServiceForChildren&) = delete;
  ServiceForChildren& operator=(const ServiceForChildren&) = delete;

  // Null in a child.
  tesslet_sync_service::SyncService* service() { return service_.get(); }

  // In a child: the library talks to the parent's service; the alarm is the
  // child's deadline.
  static void configureChild() {
    ::alarm(tesslet_test::kChildDeadlineSeconds);
    Config::setTrustedCaFile(std::getenv(kExitCa));
    Config::setServerUrl(std::getenv(kExitHttp), std::getenv(kExitPush));
    Config::setWorkingDir(std::getenv(kExitDir));
  }

 private:
  const bool child_;
  std::unique_ptr<tesslet_test::CertificateFiles> certificates_;
  std::unique_ptr<tesslet_test::TempDir> dir_;
  std::unique_ptr<tesslet_sync_service::SyncService> service_;
};

// Process exit with live clients (one registered with automatic sync and a
// push channel, one still unregistered): the registry closes them during
// the teardown of static objects.
[[noreturn]] void openClientsThenExit() {
  ServiceForChildren::configureChild();
  const auto authentication =
      Authentication::createTalvoOAuth(tesslet_test::kOAuthToken, nullptr);
  TessletManager::ErrorCode code = TessletManager::OK;
  auto live = TessletManager::getClient(authentication, "ws-exit", "live", "secret", code);
  auto idle = TessletManager::getClient(authentication, "ws-exit", "idle", "", code);
  if (!live || !idle || live->openAndWait() != ClientResult::OK) std::exit(3);
  live->setAutoSync(AutoSyncOption(true));
  live->setWebSocketPushService(WebSocketPushOption(true));
  Datatype::ErrorCode written = Datatype::OK;
  auto counter = IntCounter::getInstance(live, "c", written);
  if (!counter || !counter->create(Permission::READ_WRITE)) std::exit(4);
  if (!eventually([&] { return counter->getState() == DatatypeState::ATTACHED; })) std::exit(5);
  for (int i = 0; i < 20; ++i) counter->increase(1);  // automatic sync is busy at exit
  idle->open(nullptr);
  std::exit(0);
}

TEST(TessletManagerExitTest, ProcessExitWithLiveClientsIsClean) {
  ServiceForChildren children;
  EXPECT_EXIT(openClientsThenExit(), ::testing::ExitedWithCode(0), "");
}

// The registration's 401 reaches the failure callback, which closes the
// client while the process exits (or dropAllClients runs): the registry's
// closing waits for the pending open, whose callback's close leaves the
// registry.
[[noreturn]] void closeFromTheFailureCallbackWhile(bool dropping) {
  ServiceForChildren::configureChild();
  TessletClient* client = nullptr;  // the registry keeps it alive
  std::promise<void> called;
  const auto authentication = Authentication::createTalvoOAuth(
      tesslet_test::kOAuthToken, [&](AuthenticationResult) {
        called.set_value();
        // The exit or the drop is under way by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client->close();
      });
  TessletManager::ErrorCode code = TessletManager::OK;
  auto made = TessletManager::getClient(authentication, "ws-exit", "refused", "", code);
  if (!made) std::exit(3);
  client = made.get();
  made->open();
  if (called.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::exit(4);
  }
  made.reset();
  if (dropping && !TessletManager::dropAllClients()) std::exit(5);
  std::exit(0);
}

TEST(TessletManagerExitTest, ExitOrDropWhileAFailureCallbackClosesTheClientEnds) {
  ServiceForChildren children;
  if (children.service()) children.service()->setFault(tesslet_sync_service::Fault::UNAUTHORIZED);
  EXPECT_EXIT(closeFromTheFailureCallbackWhile(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(closeFromTheFailureCallbackWhile(true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tesslet
