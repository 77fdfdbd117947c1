// Cost of the storage write path below the datatype engine: one transaction
// with one bound insert through a DatabaseQueue (worker hand-off, BEGIN,
// cached statement, COMMIT), plain and keyed, and a cached point query.
#include "storage/DatabaseQueue.h"

#include <tesslet/Config.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "BenchSupport.h"

namespace {

using tesslet::Database;
using tesslet::DatabaseQueue;

using tesslet_bench::BenchDir;

// Body of both insert benchmarks. They differ only in the password given to open, so the gap
// between their figures is what the key adds.
void insertInTransaction(benchmark::State& state, const std::string& password) {
  BenchDir dir;
  auto queue = std::make_shared<DatabaseQueue>("bench.db");
  if (queue->open(password).kind != 0) {
    // SkipWithError only marks the run as failed, so the return is needed to keep the loop from
    // using a queue that did not open.
    state.SkipWithError("open failed");
    return;
  }
  queue->inDatabase([](Database& db) { db.execute("CREATE TABLE t(k BLOB, v INTEGER)"); });
  // The table has no unique column, so the same 32-byte key can go in every time while n gives
  // each row its own number.
  const std::string key(32, 'k');
  long long n = 0;
  for (auto _ : state) {
    // One row per transaction: the hand-off and the COMMIT are paid in full by each insert, not
    // spread over a batch.
    const int rc = queue->inTransaction([&](Database& db, bool& commit) {
      if (tesslet::hasDbError(db.executeUpdate("INSERT INTO t VALUES(?, ?)", key, ++n)))
        commit = false;
    });
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InsertInTransaction(benchmark::State& state) {
  insertInTransaction(state, "");
}
BENCHMARK(BM_InsertInTransaction);

void BM_InsertInTransactionKeyed(benchmark::State& state) {
  insertInTransaction(state, "bench-key");
}
BENCHMARK(BM_InsertInTransactionKeyed);

void BM_CachedPointQuery(benchmark::State& state) {
  BenchDir dir;
  auto queue = std::make_shared<DatabaseQueue>("bench.db");
  if (queue->open("").kind != 0) {
    state.SkipWithError("open failed");
    return;
  }
  queue->inDatabase([](Database& db) {
    db.execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    for (int i = 0; i < 1000; ++i) db.executeUpdate("INSERT INTO t VALUES(?, ?)", i, "value");
  });
  int i = 0;
  for (auto _ : state) {
    queue->inDatabase([&](Database& db) {
      // The counter wraps over the 1,000 stored keys (iteration 1000 asks for key 0 again), so
      // every query finds a row. The result set is local to the lambda and is gone before the call
      // returns.
      tesslet::ResultSet rows = db.executeQuery("SELECT v FROM t WHERE k = ?", i++ % 1000);
      if (rows.next()) benchmark::DoNotOptimize(rows.getBlob(0));
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedPointQuery);

}  // namespace
