// Replica size and scale: resident memory per element of a 1,000,000-int
// list and per key of a 1,000,000-string-key map (RSS growth while they
// are built, memory-only); snapshot restore of 100,000-element lists and
// maps against packing the same replica; and how the per-operation cost of
// local list appends (memory-only and through the write path), local map
// puts and random-position list inserts grows with the size.
//
// Prints one line per goal; the exit status is 0 when every goal held.
#include <tesslet/Config.h>
#include <tesslet/List.h>
#include <tesslet/Map.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "GoalSupport.h"
#include "datatypes/ListImpl.h"
#include "datatypes/MapImpl.h"

namespace {

using namespace tesslet;
using tesslet_bench::GoalBoard;

std::string keyOf(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "key-%07d", i);
  return text;
}

std::shared_ptr<List<int>> list(bool stored) {
  auto made = std::make_shared<List<int>>("bench");
  if (stored) {
    tesslet_bench::attachForWrites(
        *made->getImpl(), std::make_shared<tesslet_bench::AcceptingHelper>(UUID(1, 1)), 1);
  }
  return made;
}

std::shared_ptr<Map<std::string, int>> map() {
  return std::make_shared<Map<std::string, int>>("bench");
}

// Appends n ints; a list that stores its writes has its queue acknowledged
// every kAcknowledged writes, as syncing would (often enough that runs of
// every length pay the same share for it).
constexpr int kAcknowledged = 5000;

void append(BaseList& target, int n) {
  Datatype::ErrorCode code = Datatype::OK;
  const bool stored = target.getImpl()->getHelper() != nullptr;
  for (int i = 0; i < n; ++i) {
    target.pushBack(Value(i), code);
    tesslet_bench::require(code == Datatype::OK, "a list append was refused");
    if (stored && i % kAcknowledged == kAcknowledged - 1) {
      tesslet_bench::acknowledgeQueue(*target.getImpl());
    }
  }
}

void put(BaseMap& target, int n) {
  Datatype::ErrorCode code = Datatype::OK;
  for (int i = 0; i < n; ++i) {
    target.put(Value(keyOf(i)), Value(i), code);
    tesslet_bench::require(code == Datatype::OK, "a map put was refused");
  }
}

void insertRandom(BaseList& target, int n) {
  std::mt19937 random(7);
  Datatype::ErrorCode code = Datatype::OK;
  for (int i = 0; i < n; ++i) {
    target.insert(static_cast<int>(random() % (static_cast<unsigned>(i) + 1)), Value(i), code);
    tesslet_bench::require(code == Datatype::OK, "a list insert was refused");
  }
}

// Seconds per operation of body on n operations (best of a few runs).
template <typename Make, typename Body>
double perOp(int n, Make make, Body body) {
  const int runs = n >= 1000000 ? 2 : 5;
  return tesslet_bench::bestOf(
             runs, make, [&](auto& target) { body(*target, n); }) /
         n;
}

// Restoring source's snapshot into a fresh replica from make() against
// packing it: the two take turns, each keeping its best, since the
// machine's load changes from moment to moment. Making and dropping the
// target are not timed.
template <typename Make>
double restoreVsPack(const DatatypeImpl& source, Make make) {
  double pack = 1e300;
  double restore = 1e300;
  std::vector<char> bytes;
  for (int turn = 0; turn < 7; ++turn) {
    pack = std::min(pack, tesslet_bench::bestOf(
                              1, [] { return 0; },
                              [&](int&) { bytes = source.doPackSnapshot(); }));
    restore = std::min(restore, tesslet_bench::bestOf(1, make, [&](auto& target) {
                         target->getImpl()->setSnapshot(bytes, nullptr, false);
                         tesslet_bench::require(target->size() == 100000,
                                                "a restore lost elements");
                       }));
  }
  return restore / pack;
}

}  // namespace

int main() {
  Config::enableConsoleLog(false);
  tesslet_bench::raiseLimits();
  GoalBoard board;

  std::printf("Memory (RSS growth while building, memory-only)\n");
  // Freed memory goes back to the system before each build, so that one
  // replica's growth is not hidden in another's freed pages.
  malloc_trim(0);
  {
    const long long before = tesslet_bench::residentBytes();
    auto built = list(false);
    append(*built, 1000000);
    tesslet_bench::require(built->size() == 1000000, "the list did not reach 1,000,000");
    const double perElement =
        static_cast<double>(tesslet_bench::residentBytes() - before) / 1000000.0;
    board.atMost("list of 1,000,000 ints: bytes per element / 96", perElement / 96.0, 1.0,
                 GoalBoard::format(perElement) + " B per element");
  }
  malloc_trim(0);
  {
    const long long before = tesslet_bench::residentBytes();
    auto built = map();
    put(*built, 1000000);
    tesslet_bench::require(built->size() == 1000000, "the map did not reach 1,000,000");
    const double perKey = static_cast<double>(tesslet_bench::residentBytes() - before) / 1000000.0;
    board.atMost("map of 1,000,000 string keys: bytes per key / 256", perKey / 256.0, 1.0,
                 GoalBoard::format(perKey) + " B per key");
  }

  std::printf("Snapshot restore vs pack, 100,000 elements\n");
  {
    auto source = list(false);
    append(*source, 100000);
    board.atMost("list snapshot restore",
                 restoreVsPack(*source->getImpl(), [] { return list(false); }), 2.0,
                 "packing the same list");
  }
  {
    auto source = map();
    put(*source, 100000);
    board.atMost("map snapshot restore", restoreVsPack(*source->getImpl(), [] { return map(); }),
                 2.0, "packing the same map");
  }

  std::printf("Scale: per-operation cost growth\n");
  const auto bare = [] { return list(false); };
  const auto stored = [] { return list(true); };
  board.atMost("list append, memory-only, 1M vs 10k",
               perOp(1000000, bare, append) / perOp(10000, bare, append), 1.5,
               "the same at 10,000");
  board.atMost("list append, write path, 1M vs 10k",
               perOp(1000000, stored, append) / perOp(10000, stored, append), 1.5,
               "the same at 10,000");
  board.atMost("map put, memory-only, 1M vs 10k", perOp(1000000, map, put) / perOp(10000, map, put),
               1.5, "the same at 10,000");
  board.atMost("list random insert, 100k vs 10k",
               perOp(100000, bare, insertRandom) / perOp(10000, bare, insertRandom), 2.5,
               "the same at 10,000");
  return board.exitCode();
}
