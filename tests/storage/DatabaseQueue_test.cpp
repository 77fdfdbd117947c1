// DatabaseQueue: tasks and transactions on the worker — commit, rollback by
// flag, a failed BEGIN, a failed COMMIT, a throwing function — the version
// check, many threads on one queue, two queues on one file, and queued work
// finishing before the connection closes.
#include "storage/DatabaseQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "storage/Sqlite.h"
#include "support/LogCapture.h"

namespace tesslet {
namespace {

using tesslet_test::LogCapture;

// Each test starts with an empty table t on a fresh queue. The helpers send their SQL through that
// same queue, so they see the state of the connection that the tests work on, including a
// transaction left open.
class DatabaseQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = std::make_shared<DatabaseQueue>("queue.db");
    ASSERT_EQ(queue_->open(""), StorageErrorCode{});
    ASSERT_EQ(exec("CREATE TABLE t(v INTEGER)"), kDbOk);
  }

  // The local rc is written by the task and read right after the call, which is correct because
  // inDatabase returns after its task has run.
  int exec(const std::string& sql) {
    int rc = -1;
    queue_->inDatabase([&](Database& db) { rc = db.execute(sql); });
    return rc;
  }

  int count() {
    int n = -1;
    queue_->inDatabase([&](Database& db) {
      ResultSet rows = db.executeQuery("SELECT count(*) FROM t");
      if (rows.next()) n = rows.getInt(0);
    });
    return n;
  }

  // The value starts as true, so a task that did not run makes the EXPECT_FALSE checks fail
  // instead of passing unnoticed.
  bool inTransactionNow() {
    bool open = true;
    queue_->inDatabase([&](Database& db) { open = db.isInTransaction(); });
    return open;
  }

  LogCapture capture_;
  std::shared_ptr<DatabaseQueue> queue_;
};

TEST_F(DatabaseQueueTest, CommitAndRollbackByFlag) {
  // The function leaves the flag alone and the row is kept, so the flag starts as true and a
  // commit is the default.
  EXPECT_EQ(queue_->inTransaction(
                [](Database& db, bool&) { db.executeUpdate("INSERT INTO t VALUES(?)", 1); }),
            kDbOk);
  EXPECT_EQ(count(), 1);

  EXPECT_EQ(queue_->inTransaction([](Database& db, bool& commit) {
    db.executeUpdate("INSERT INTO t VALUES(?)", 2);
    commit = false;
  }),
            kDbOk);  // the rollback's result
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(inTransactionNow());
}

TEST_F(DatabaseQueueTest, ThrowingFunctionIsRolledBackAndAnswersAnError) {
  // The second round is the real check on the first: had the exception left its transaction open,
  // the next BEGIN would fail and the answer would be that error instead of kDbAbort.
  for (int round = 0; round < 2; ++round) {
    const int rc = queue_->inTransaction([](Database& db, bool&) {
      db.executeUpdate("INSERT INTO t VALUES(?)", 1);
      throw std::runtime_error("after the insert");
    });
    EXPECT_EQ(rc, kDbAbort);
    EXPECT_TRUE(hasDbError(rc));
    EXPECT_EQ(count(), 0);
    EXPECT_FALSE(inTransactionNow());
  }
  // The thrown value is an int and not a std::exception. The queue has to catch this too, since an
  // exception that leaves a thread's function ends the process.
  EXPECT_EQ(queue_->inDatabase([](Database&) { throw 7; }), kDbAbort);
  // The next transaction begins normally.
  EXPECT_EQ(queue_->inTransaction(
                [](Database& db, bool&) { db.executeUpdate("INSERT INTO t VALUES(?)", 1); }),
            kDbOk);
  EXPECT_EQ(count(), 1);
}

// With a transaction left open, BEGIN fails: the function must not run (it
// would write outside the transaction it was promised).
TEST_F(DatabaseQueueTest, FailedBeginSkipsTheFunction) {
  // BEGIN is sent as a plain task, so the connection stays inside a transaction after the task has
  // ended. SQLite has no nested BEGIN and answers the next one with SQLITE_ERROR.
  ASSERT_EQ(exec("BEGIN"), kDbOk);
  bool ran = false;
  const int rc = queue_->inTransaction([&](Database& db, bool&) {
    ran = true;
    db.executeUpdate("INSERT INTO t VALUES(?)", 1);
  });
  EXPECT_EQ(rc, SQLITE_ERROR);
  EXPECT_FALSE(ran);
  // This ROLLBACK succeeds only if a transaction is still open. It shows that the failed
  // inTransaction did not end a transaction that it had not begun.
  ASSERT_EQ(exec("ROLLBACK"), kDbOk);
  EXPECT_EQ(count(), 0);

  // Nested inside a transaction of the same queue: BEGIN fails the same way.
  int inner = kDbOk;
  EXPECT_EQ(queue_->inTransaction([&](Database&, bool&) {
    // The nested call comes from a function that the worker is running. It has to run at once,
    // because a worker that queued it and waited would wait for itself. The outer transaction
    // still commits.
    inner = queue_->inTransaction([&](Database&, bool&) { ran = true; });
  }),
            kDbOk);
  EXPECT_EQ(inner, SQLITE_ERROR);
  EXPECT_FALSE(ran);
}

// A deferred foreign-key violation makes COMMIT fail with the transaction
// still open: it must be rolled back and COMMIT's code answered.
TEST_F(DatabaseQueueTest, FailedCommitIsRolledBackAndKeepsItsCode) {
  ASSERT_EQ(exec("PRAGMA foreign_keys=ON"), kDbOk);
  ASSERT_EQ(exec("CREATE TABLE parent(id INTEGER PRIMARY KEY)"), kDbOk);
  ASSERT_EQ(exec("CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY "
                 "DEFERRED)"),
            kDbOk);
  // Both inserts answer kDbDone, because the deferred key lets the child row in until COMMIT. The
  // row in t breaks no rule, yet it has to go with the rest of the transaction.
  const int rc = queue_->inTransaction([](Database& db, bool&) {
    EXPECT_EQ(db.executeUpdate("INSERT INTO t VALUES(?)", 1), kDbDone);
    EXPECT_EQ(db.executeUpdate("INSERT INTO child VALUES(?)", 99), kDbDone);
  });
  EXPECT_EQ(rc, SQLITE_CONSTRAINT);
  EXPECT_FALSE(inTransactionNow());
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(queue_->inTransaction(
                [](Database& db, bool&) { db.executeUpdate("INSERT INTO t VALUES(?)", 2); }),
            kDbOk);
  EXPECT_EQ(count(), 1);
}

TEST_F(DatabaseQueueTest, ManyThreadsShareOneQueue) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run. It makes each inserted value distinct: thread 3 in round 7 writes 307.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        int code = kDbOk;
        const int rc = queue_->inTransaction([&](Database& db, bool& commit) {
          code = db.executeUpdate("INSERT INTO t VALUES(?)", t * kRounds + i);
          if (hasDbError(code)) commit = false;
          if (i % 10 == 0) throw std::runtime_error("now and then");
        });
        // In every tenth round the function throws and the answer must be kDbAbort. In the other
        // rounds neither the insert's code nor the commit's may be an error, and mergeDbResult
        // joins the two into one value.
        if (i % 10 == 0 ? rc != kDbAbort : hasDbError(mergeDbResult(code, rc))) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Ten of each thread's 100 rounds are rolled back, which leaves 8 * 100 * 9 / 10 = 720 rows.
  EXPECT_EQ(count(), kThreads * kRounds * 9 / 10);
}

// Two connections on one file wait for each other's locks instead of failing.
TEST_F(DatabaseQueueTest, TwoQueuesOnOneFileWaitForEachOther) {
  auto other = std::make_shared<DatabaseQueue>("queue.db");
  ASSERT_EQ(other->open(""), StorageErrorCode{});
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Threads 0 and 2 use the first queue, 1 and 3 the second, so the two connections compete for
    // the write lock. The raw pointers stay valid because both queues outlive the joins below.
    DatabaseQueue* queue = t % 2 ? other.get() : queue_.get();
    threads.emplace_back([&, queue] {
      for (int i = 0; i < kRounds; ++i) {
        int code = kDbOk;
        const int rc = queue->inTransaction([&](Database& db, bool& commit) {
          code = db.executeUpdate("INSERT INTO t VALUES(?)", i);
          if (hasDbError(code)) commit = false;
        });
        if (hasDbError(mergeDbResult(code, rc))) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count(), kThreads * kRounds);
}

TEST_F(DatabaseQueueTest, QueuedWorkFinishesBeforeTheConnectionCloses) {
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::vector<std::thread> threads;
  // The threads use a raw pointer because queue_ itself is reset on another thread, and reading a
  // shared_ptr during its reset is a data race. The pointer holds as long as the destructor waits
  // for the queued tasks.
  DatabaseQueue* raw = queue_.get();
  threads.emplace_back([&] {
    raw->inDatabase([&](Database&) {
      started = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!started) std::this_thread::yield();
  constexpr int kQueued = 5;
  // The first task keeps the worker busy until release is set, so these five transactions pile up
  // behind it. Waiting for pendingTasks to reach 5 makes sure that they are queued before the
  // queue is destroyed.
  for (int i = 0; i < kQueued; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_EQ(raw->inTransaction(
                    [&](Database& db, bool&) { db.executeUpdate("INSERT INTO t VALUES(?)", i); }),
                kDbOk);
    });
  }
  while (raw->pendingTasks() != kQueued) std::this_thread::yield();
  // The reset needs a thread of its own. On this thread it would wait for the blocked task, and
  // the line that releases that task would not be reached.
  std::thread destroyer([&] { queue_.reset(); });
  release = true;
  destroyer.join();
  for (auto& thread : threads) thread.join();

  // A new connection sees what was committed to the file, so five rows mean that each queued
  // transaction finished and was not dropped at the shutdown.
  queue_ = std::make_shared<DatabaseQueue>("queue.db");
  ASSERT_EQ(queue_->open(""), StorageErrorCode{});
  EXPECT_EQ(count(), kQueued);
}

TEST(DatabaseQueueVersionTest, NeedMigrationOnlyForOlderSchemas) {
  LogCapture capture;
  struct Case {
    int version;
    bool needs;
  };
  // One file serves all four cases. Versions 113 and 114 need nothing, the second being newer than
  // the current schema; 1 and 112 are older and do.
  for (const Case& c : {Case{113, false}, Case{114, false}, Case{1, true}, Case{112, true}}) {
    {
      // The inner scope closes this connection before the queue opens the file. The queue must
      // then find the version written here, so opening an existing file may not set it back to
      // 113.
      Database db("version.db");
      ASSERT_EQ(db.open("", Database::kOpenReadWriteCreate), StorageErrorCode{});
      ASSERT_TRUE(db.updateVersion(c.version));
    }
    DatabaseQueue queue("version.db");
    ASSERT_EQ(queue.open(""), StorageErrorCode{});
    EXPECT_EQ(queue.needMigration(), c.needs) << c.version;
  }
  // Not opened yet: version 0.
  EXPECT_FALSE(DatabaseQueue("unopened.db").needMigration());
}

TEST(DatabaseQueueVersionTest, OpenReportsKeyFailures) {
  LogCapture capture;
  {
    DatabaseQueue queue("keyed.db");
    ASSERT_EQ(queue.open("key"), StorageErrorCode{});
  }
  DatabaseQueue queue("keyed.db");
  // 26 is SQLITE_NOTADB, SQLite's answer when the first page does not read as a database, which is
  // what a wrong key leads to.
  EXPECT_EQ(queue.open("other"), (StorageErrorCode{StorageErrorCode::STORAGE_KEY_FAILED, 26}));
}

}  // namespace
}  // namespace tesslet
