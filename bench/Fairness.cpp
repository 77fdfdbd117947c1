// A reader of a datatype while another thread streams stored writes to it:
// one thread increases an IntCounter as fast as it can, every write stored
// for real (DatatypeStorage on the file's worker; the write leaves the
// datatype lock while its record is written), while a second thread reads
// the counter's value in a loop for half a second. Reported: how long each
// read took, lock wait included (p50, p99, max), and the mean time of one
// stored write over the same run; the goal holds the longest wait against
// that mean. The longest single write is shown too: before the write gate,
// a read waited as long as the write it arrived during (a WAL checkpoint,
// a busy machine).
#include <tesslet/Config.h>
#include <tesslet/IntCounter.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "GoalSupport.h"
#include "engine/DatatypeImpl.h"
#include "storage/DatabaseQueue.h"
#include "storage/DatatypeStorage.h"

namespace {

using namespace tesslet;
using Clock = std::chrono::steady_clock;

using tesslet_bench::StoringHelper;

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

}  // namespace

int main() {
  Config::enableConsoleLog(false);
  tesslet_bench::raiseLimits();
  tesslet_bench::BenchDir dir;
  auto queue = std::make_shared<DatabaseQueue>("fair.db");
  if (queue->open("").kind != StorageErrorCode::STORAGE_OK) return 2;
  DatatypeStorage storage(queue);
  storage.createTable();
  auto helper = std::make_shared<StoringHelper>(storage);
  auto counter = std::static_pointer_cast<IntCounter>(IntCounter::newInstance("counter", nullptr));
  DatatypeImpl* impl = counter->getImpl();
  tesslet_bench::attachForWrites(*impl, helper, 1);
  int code = kDbOk;
  impl->setDatatypeId(storage.insertDatatype(1, counter, code));

  std::atomic<bool> stop{false};
  long long writes = 0;
  double writing = 0;
  double longestWrite = 0;
  std::thread writer([&] {
    const auto start = Clock::now();
    while (!stop.load()) {
      Datatype::ErrorCode result = Datatype::OK;
      const auto asked = Clock::now();
      counter->increase(1, result);
      longestWrite =
          std::max(longestWrite, std::chrono::duration<double>(Clock::now() - asked).count());
      if (result != Datatype::OK) std::exit(2);
      ++writes;
    }
    writing = std::chrono::duration<double>(Clock::now() - start).count();
  });
  while (counter->getValue() == 0) std::this_thread::yield();

  std::vector<double> waits;
  const auto end = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < end) {
    const auto asked = Clock::now();
    const long long value = counter->getValue();
    waits.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
    if (value < 0) return 2;
  }
  stop = true;
  writer.join();
  impl->close();

  std::sort(waits.begin(), waits.end());
  const double meanWrite = writing / static_cast<double>(writes);
  tesslet_bench::GoalBoard board;
  std::printf("Reader of a datatype while another thread streams stored writes (0.5 s)\n");
  tesslet_bench::GoalBoard::note(
      "reads / stored writes", std::to_string(waits.size()) + " / " + std::to_string(writes));
  tesslet_bench::GoalBoard::note(
      "read wait p50 / p99 / max: us",
      tesslet_bench::GoalBoard::format(percentile(waits, 0.5) * 1e6) + " / " +
          tesslet_bench::GoalBoard::format(percentile(waits, 0.99) * 1e6) + " / " +
          tesslet_bench::GoalBoard::format(waits.back() * 1e6));
  tesslet_bench::GoalBoard::note("stored write mean / longest: us",
                                 tesslet_bench::GoalBoard::format(meanWrite * 1e6) + " / " +
                                     tesslet_bench::GoalBoard::format(longestWrite * 1e6));
  board.atMost("longest read wait vs one stored write", waits.back() / meanWrite, 20.0,
               "the mean time of one stored write");
  return board.exitCode();
}
