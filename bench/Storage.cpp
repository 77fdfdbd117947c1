// Stored local writes against the database engine's own floor: an IntCounter
// increase through the whole write path (engine checks, operation id,
// record packing, DatatypeStorage::insertOperation on the file's worker)
// and a raw single-row insert of the same shape through the same SQLCipher
// build (prepared once, autocommit, WAL, synchronous=1, same key), plain and
// keyed; and a map put through the same path. After the run the ratio of
// each stored write's rate to the raw insert's is printed per key mode.
#include <tesslet/Config.h>
#include <tesslet/IntCounter.h>
#include <tesslet/Map.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "engine/DatatypeImpl.h"
#include "storage/DatabaseQueue.h"
#include "storage/DatatypeStorage.h"
#include "storage/Sqlite.h"

namespace {

using namespace tesslet;

const char* const kPassword = "bench-password";

using tesslet_bench::BenchDir;

using tesslet_bench::StoringHelper;

// Stored writes through the whole write path into a real database file,
// plain or keyed by the benchmark's argument. make() gives a fresh datatype
// (as a shared handle of its kind); write(datatype, n, result) makes the
// n-th write.
template <typename Make, typename Write>
void storedWrites(benchmark::State& state, Make make, Write write) {
  BenchDir dir;
  auto queue = std::make_shared<DatabaseQueue>("stored.db");
  if (queue->open(state.range(0) ? kPassword : "").kind != StorageErrorCode::STORAGE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  DatatypeStorage storage(queue);
  storage.createTable();
  auto helper = std::make_shared<StoringHelper>(storage);

  // A datatype that never syncs keeps every write queued until the queue
  // limit refuses more; a fresh one every kBatch writes keeps the queue as
  // short as a synced datatype keeps it.
  constexpr int kBatch = 256;
  decltype(make()) datatype;
  const auto fresh = [&] {
    if (datatype) datatype->getImpl()->close();
    datatype = make();
    DatatypeImpl* impl = datatype->getImpl();
    tesslet_bench::attachForWrites(*impl, helper, 1);
    int code = kDbOk;
    impl->setDatatypeId(storage.insertDatatype(1, datatype, code));
  };
  fresh();
  int written = 0;
  for (auto _ : state) {
    if (++written % kBatch == 0) {
      state.PauseTiming();
      fresh();
      state.ResumeTiming();
    }
    Datatype::ErrorCode result = Datatype::OK;
    write(*datatype, written, result);
    if (result != Datatype::OK) {
      state.SkipWithError("write refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  datatype->getImpl()->close();
}

void BM_StoredCounterWrite(benchmark::State& state) {
  storedWrites(
      state,
      [] {
        return std::static_pointer_cast<IntCounter>(IntCounter::newInstance("counter", nullptr));
      },
      [](IntCounter& counter, int, Datatype::ErrorCode& result) {
        benchmark::DoNotOptimize(counter.increase(1, result));
      });
}
// Wall-clock rates: the stored write spends most of its time on the worker.
BENCHMARK(BM_StoredCounterWrite)->ArgName("keyed")->Arg(0)->Arg(1)->UseRealTime();

// The same with a map put (a string key, an int value) per write.
void BM_StoredMapPut(benchmark::State& state) {
  storedWrites(
      state, [] { return std::make_shared<Map<std::string, int>>("map"); },
      [](Map<std::string, int>& map, int n, Datatype::ErrorCode& result) {
        map.put(Value("key-" + std::to_string(n % 1000)), Value(n), result);
      });
}
BENCHMARK(BM_StoredMapPut)->ArgName("keyed")->Arg(0)->Arg(1)->UseRealTime();

void BM_RawInsert(benchmark::State& state) {
  BenchDir dir;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dir.file("raw.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    sqlite3_close_v2(db);
    return;
  }
  if (state.range(0)) sqlite3_key(db, kPassword, static_cast<int>(std::strlen(kPassword)));
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=1;"
               "CREATE TABLE operation (datatype_id INTEGER NOT NULL, local_lamport INTEGER NOT "
               "NULL, epoch INTEGER NOT NULL, lamport INTEGER NOT NULL, client_num INTEGER NOT "
               "NULL, sequence_num INTEGER NOT NULL, type INTEGER NOT NULL, snapshot BLOB, "
               "PRIMARY KEY(datatype_id, local_lamport))",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO operation VALUES (?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert,
                     nullptr);
  // About the size of a counter operation record.
  const std::vector<char> record(24, 'r');
  long long n = 0;
  for (auto _ : state) {
    ++n;
    sqlite3_bind_int(insert, 1, 1);
    sqlite3_bind_int64(insert, 2, n);
    sqlite3_bind_int(insert, 3, -32768);
    sqlite3_bind_int64(insert, 4, n);
    sqlite3_bind_int(insert, 5, 1);
    sqlite3_bind_int(insert, 6, static_cast<int>(n));
    sqlite3_bind_int(insert, 7, 11);
    sqlite3_bind_blob(insert, 8, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      state.SkipWithError("insert failed");
      break;
    }
    sqlite3_reset(insert);
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(insert);
  sqlite3_close_v2(db);
}
BENCHMARK(BM_RawInsert)->ArgName("keyed")->Arg(0)->Arg(1)->UseRealTime();

// Keeps each run's rate so the ratio can be printed after the table.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) rates[run.benchmark_name()] = rate->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  tesslet::Config::enableConsoleLog(false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* keyed : {"0", "1"}) {
    const std::string suffix = std::string("/keyed:") + keyed + "/real_time";
    for (const char* write : {"BM_StoredCounterWrite", "BM_StoredMapPut"}) {
      const auto stored = reporter.rates.find(write + suffix);
      const auto raw = reporter.rates.find("BM_RawInsert" + suffix);
      if (stored == reporter.rates.end() || raw == reporter.rates.end() || raw->second <= 0) {
        continue;
      }
      const double ratio = stored->second / raw->second;
      std::cout << "keyed=" << keyed << ": " << write << " " << stored->second
                << "/s, raw inserts " << raw->second << "/s, ratio " << ratio
                << "  goal >= 0.80 " << (ratio >= 0.8 ? "held" : "MISSED") << "\n";
    }
  }
  benchmark::Shutdown();
  return 0;
}
