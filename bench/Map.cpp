// Map speed: 100,000 local puts through the whole write path (permission,
// state, queue limit, stamping, a helper that accepts every store), 100,000
// received puts applied by the engine (as operations, and from their packed
// records), and lookups by JSON-object keys next to lookups by the same
// texts as strings: the objects keep their compact text once printed, so a
// JSON lookup costs a string comparison per step, not a print.
#include <tesslet/Config.h>
#include <tesslet/Map.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "datatypes/MapImpl.h"
#include "datatypes/OperationMapPut.h"

namespace {

using namespace tesslet;

constexpr int kOperations = 100000;

using tesslet_bench::AcceptingHelper;

// Each call gives an empty map with its own queue, while the helper, which keeps nothing but a
// user id, can be shared by all of them.
std::shared_ptr<Map<std::string, int>> attachedMap(const std::shared_ptr<AcceptingHelper>& helper,
                                                   int clientNum) {
  auto map = std::make_shared<Map<std::string, int>>("bench");
  tesslet_bench::attachForWrites(*map->getImpl(), helper, clientNum);
  return map;
}

// Built ahead of the timed loops, so that formatting "key-0", "key-1" and so on is not counted as
// map work.
std::vector<Value> keys(int count) {
  std::vector<Value> result;
  result.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) result.emplace_back("key-" + std::to_string(i));
  return result;
}

// Hot keys: 1,000 keys written over and over.
void BM_LocalPuts(benchmark::State& state) {
  // Nothing acknowledges the queue while an iteration runs, so the limit is raised to leave room
  // for 100,000 puts.
  Config::setMaxOperationQueueSize(10485760);
  const auto helper = std::make_shared<AcceptingHelper>(UUID(3, 4));
  const std::vector<Value> hot = keys(1000);
  for (auto _ : state) {
    state.PauseTiming();
    auto map = attachedMap(helper, 1);
    state.ResumeTiming();
    for (int i = 0; i < kOperations; ++i) {
      // Each key is written 100 times per iteration: key-7 takes the values 7, 1007, and so on up
      // to 99007.
      benchmark::DoNotOptimize(map->put(hot[static_cast<std::size_t>(i % 1000)], i));
    }
    state.PauseTiming();
    // Dropping the map here keeps its destruction, queue included, out of the timing.
    map.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}
BENCHMARK(BM_LocalPuts)->Unit(benchmark::kMillisecond);

std::vector<std::shared_ptr<Operation>> receivedPuts() {
  const std::vector<Value> hot = keys(1000);
  std::vector<std::shared_ptr<Operation>> operations;
  operations.reserve(kOperations);
  for (int i = 0; i < kOperations; ++i) {
    // Both counters rise by one per put, so a later put to the same key carries a later stamp:
    // key-5 is written with 6, then with 1006. The 2 differs from the client number 1 that the
    // receiving maps are attached with.
    const OperationId id(-32768, i + 1, 2, i + 1);
    // The put's timestamp is taken from the same id that is set on it below, so the two agree.
    auto put = std::make_shared<OperationMapPut>(hot[static_cast<std::size_t>(i % 1000)], Value(i),
                                                 id.toTimestamp());
    put->setOperationId(id);
    operations.push_back(put);
  }
  return operations;
}

void BM_ReceivedPuts(benchmark::State& state) {
  const auto helper = std::make_shared<AcceptingHelper>(UUID(3, 4));
  const std::vector<std::shared_ptr<Operation>> operations = receivedPuts();
  for (auto _ : state) {
    state.PauseTiming();
    // The same operations are replayed in every iteration, so each pass needs a map that has not
    // seen their ids yet.
    auto map = attachedMap(helper, 1);
    DatatypeImpl* impl = map->getImpl();
    state.ResumeTiming();
    for (const auto& operation : operations) impl->execute(operation, nullptr);
    state.PauseTiming();
    map.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}
BENCHMARK(BM_ReceivedPuts)->Unit(benchmark::kMillisecond);

// The same, each operation first read back from its packed record.
void BM_ReceivedPutRecords(benchmark::State& state) {
  const auto helper = std::make_shared<AcceptingHelper>(UUID(3, 4));
  std::vector<std::vector<char>> records;
  // Packing is done once, before the loop; the timed part is decoding plus applying, and its
  // excess over BM_ReceivedPuts is the cost of decoding.
  for (const auto& operation : receivedPuts()) records.push_back(operation->pack());
  for (auto _ : state) {
    state.PauseTiming();
    auto map = attachedMap(helper, 1);
    DatatypeImpl* impl = map->getImpl();
    state.ResumeTiming();
    for (const auto& record : records) impl->execute(Operation::createOperation(record), nullptr);
    state.PauseTiming();
    map.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}
BENCHMARK(BM_ReceivedPutRecords)->Unit(benchmark::kMillisecond);

// A nested key that is different for each n: document(3) has id 3, name "item 3" and an inner x of
// 1.5.
JsonObject document(int n) {
  JsonObject object;
  object.insert("id", n);
  object.insert("name", "item " + std::to_string(n));
  JsonObject inner;
  inner.insert("x", n * 0.5);
  inner.insert("tags", JsonArray{1, 2, 3});
  object.insert("inner", inner);
  return object;
}

// Json picks the form of the key at compile time; both forms come from the same documents, so the
// two benchmarks compare equal texts.
template <bool Json>
void lookups(benchmark::State& state) {
  auto map = std::make_shared<Map<Value, int>>("lookups");
  const int size = static_cast<int>(state.range(0));
  for (int i = 0; i < size; ++i) {
    map->put(Json ? Value(document(i)) : Value(document(i).toJsonString()), i);
  }
  // The probe is built anew rather than taken from the map, so it must be matched by content. It
  // names the middle document, number 500 of 1,000, and is always present.
  const Value probe = Json ? Value(document(size / 2)) : Value(document(size / 2).toJsonString());
  for (auto _ : state) benchmark::DoNotOptimize(map->get(probe));
  state.SetItemsProcessed(state.iterations());
}

void BM_GetByJsonKey(benchmark::State& state) {
  lookups<true>(state);
}
BENCHMARK(BM_GetByJsonKey)->Arg(1000)->Arg(10000);

void BM_GetByStringKey(benchmark::State& state) {
  lookups<false>(state);
}
BENCHMARK(BM_GetByStringKey)->Arg(1000)->Arg(10000);

}  // namespace
