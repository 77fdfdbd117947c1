// What the structure check of a plain file costs: PRAGMA quick_check on a
// fresh connection to a 100 MB file, against a whole load of the same file
// on a fresh connection (open, every datatype with its snapshot, the check,
// and each datatype's operations after its row), once with the file's pages
// in the page cache and once dropped from it (cold: the first open after a
// reboot). After the runs the share of the load the check takes is printed.
#include <tesslet/Config.h>
#include <tesslet/Map.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "datatypes/OperationIntCounter.h"
#include "engine/DatatypeImpl.h"
#include "storage/Database.h"
#include "storage/DatabaseQueue.h"
#include "storage/DatatypeStorage.h"

namespace {

using namespace tesslet;

constexpr const char* kFile = "big.db";
constexpr int kMaps = 52;             // about 1.9 MB of snapshot each
constexpr int kEntries = 1800;        // per map, of about 1 KB each
constexpr int kOperationsEach = 500;  // stored operations per map

// The 100 MB file, written once for the whole program.
class BigFile {
 public:
  static BigFile& get() {
    static BigFile file;
    return file;
  }
  std::string path() const { return dir_.file(kFile); }

  // Drops the file's pages from the page cache.
  void dropFromCache() const {
    const int fd = ::open(path().c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }

 private:
  BigFile() {
    auto queue = std::make_shared<DatabaseQueue>(kFile);
    if (queue->open("").kind != StorageErrorCode::STORAGE_OK) return;
    DatatypeStorage storage(queue);
    storage.createTable();
    const std::string value(1000, 'v');
    for (int m = 0; m < kMaps; ++m) {
      auto map = std::make_shared<Map<std::string, std::string>>("map-" + std::to_string(m));
      for (int e = 0; e < kEntries; ++e) map->put("entry-" + std::to_string(e), value);
      int code = kDbOk;
      const int id = storage.insertDatatype(1, map, code);
      // Operations received from another client since the snapshot.
      for (int o = 1; o <= kOperationsEach; ++o) {
        auto operation = std::make_shared<OperationIntCounter>(o);
        operation->setOperationId(OperationId(SHRT_MIN, o, 9, INT_MIN + o));
        operation->setDatatypeState(ExtendedState::ATTACHED);
        storage.insertOperation(id, operation, code);
      }
    }
  }

  tesslet_bench::BenchDir dir_;
};

// One timed open and read of the file per iteration; with the argument set
// the file is dropped from the page cache first, outside the timing. `run`
// answers an error text to stop, or null.
template <typename Run>
void timeRuns(benchmark::State& state, Run run) {
  BigFile& file = BigFile::get();
  for (auto _ : state) {
    if (state.range(0)) {
      state.PauseTiming();
      file.dropFromCache();
      state.ResumeTiming();
    }
    if (const char* error = run()) {
      state.SkipWithError(error);
      break;
    }
  }
}

void BM_QuickCheck(benchmark::State& state) {
  timeRuns(state, []() -> const char* {
    Database db(kFile);
    if (db.open("", Database::kOpenReadWriteCreate).kind != StorageErrorCode::STORAGE_OK) {
      return "open failed";
    }
    std::string problem;
    return db.checkStructure(problem) == kDbOk ? nullptr : "the file is not sound";
  });
}

void BM_Load(benchmark::State& state) {
  timeRuns(state, []() -> const char* {
    auto queue = std::make_shared<DatabaseQueue>(kFile);
    if (queue->open("").kind != StorageErrorCode::STORAGE_OK) return "open failed";
    DatatypeStorage storage(queue);
    int code = kDbOk;
    const auto datatypes = storage.loadAllDatatypes(1, code);
    if (code != kDbDone || datatypes.size() != static_cast<std::size_t>(kMaps)) {
      return "the load failed";
    }
    for (const auto& datatype : datatypes) {
      const DatatypeImpl* impl = datatype->getImpl();
      benchmark::DoNotOptimize(
          storage.getOperationsAfterLamport(impl->getDatatypeId(), impl->getOpId().getLamport()));
    }
    return nullptr;
  });
}

BENCHMARK(BM_QuickCheck)
    ->ArgName("cold")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->ArgName("cold")->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// Keeps each run's time per iteration so the share can be printed after the table.
class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  tesslet::Config::enableConsoleLog(false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::error_code ignored;
  std::cout << "file: " << std::filesystem::file_size(BigFile::get().path(), ignored) / 1000000
            << " MB\n";
  for (const char* cold : {"0", "1"}) {
    const std::string suffix = std::string("/cold:") + cold + "/iterations:5/real_time";
    const auto check = reporter.times.find("BM_QuickCheck" + suffix);
    const auto load = reporter.times.find("BM_Load" + suffix);
    if (check == reporter.times.end() || load == reporter.times.end() || load->second <= 0) {
      continue;
    }
    std::cout << (cold[0] == '1' ? "cold" : "cached") << ": quick_check " << check->second
              << " ms of a " << load->second << " ms load, share " << check->second / load->second
              << "\n";
  }
  benchmark::Shutdown();
  return 0;
}
