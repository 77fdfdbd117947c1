// List speed for 100,000 operations: appends at the end (without storage,
// and through the write path with a helper that accepts every operation),
// insertions at random live positions, and received insertions applied to
// a replica. Appends are also run at 10,000 so that the time per append at
// the two sizes shows how it grows with the list.
#include <tesslet/Config.h>
#include <tesslet/List.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "datatypes/ListImpl.h"

namespace {

using namespace tesslet;

ListImpl& implOf(BaseList& list) {
  return *static_cast<ListImpl*>(list.getImpl());
}

// A list whose writes go through the whole write path: stamped, handed to
// the helper and queued.
std::shared_ptr<List<int>> storedList(int clientNum) {
  auto list = std::make_shared<List<int>>("bench");
  ListImpl& impl = implOf(*list);
  tesslet_bench::attachForWrites(impl, std::make_shared<tesslet_bench::AcceptingHelper>(UUID(1, 1)),
                                 clientNum);
  return list;
}

// Runs body on a fresh list per iteration; making and destroying the list
// (and its queue) is not timed.
template <typename Make, typename Body>
void timed(benchmark::State& state, Make make, Body body) {
  for (auto _ : state) {
    state.PauseTiming();
    auto list = make();
    state.ResumeTiming();
    body(*list);
    benchmark::DoNotOptimize(list->size());
    state.PauseTiming();
    list.reset();
    state.ResumeTiming();
  }
}

std::shared_ptr<List<int>> bareList() {
  return std::make_shared<List<int>>("bench");
}

void BM_ListPushBack(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  timed(state, bareList, [n](BaseList& list) {
    Datatype::ErrorCode code = Datatype::OK;
    for (int i = 0; i < n; ++i) list.pushBack(i, code);
  });
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListPushBack)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ListPushBackStored(benchmark::State& state) {
  Config::setMaxOperationQueueSize(10485760);  // 100,000 queued appends fit
  const int n = static_cast<int>(state.range(0));
  timed(
      state, [] { return storedList(1); },
      [n, &state](BaseList& list) {
        Datatype::ErrorCode code = Datatype::OK;
        for (int i = 0; i < n; ++i) list.pushBack(i, code);
        if (code != Datatype::OK) state.SkipWithError("write refused");
      });
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListPushBackStored)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ListInsertRandom(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  timed(state, bareList, [n](BaseList& list) {
    std::mt19937 random(7);
    Datatype::ErrorCode code = Datatype::OK;
    for (int i = 0; i < n; ++i) {
      list.insert(static_cast<int>(random() % (static_cast<unsigned>(i) + 1)), i, code);
    }
  });
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListInsertRandom)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ListReceiveInsert(benchmark::State& state) {
  Config::setMaxOperationQueueSize(10485760);
  const int n = static_cast<int>(state.range(0));
  // Another client's insertions at random positions, read back from their
  // records as the network would deliver them.
  auto source = storedList(2);
  std::mt19937 random(11);
  Datatype::ErrorCode code = Datatype::OK;
  for (int i = 0; i < n; ++i) {
    source->insert(static_cast<int>(random() % (static_cast<unsigned>(i) + 1)), i, code);
  }
  OperationList received;
  for (const auto& op : source->getImpl()->getOperationQueue().asListAfterSequenceNum(INT_MIN)) {
    received.push_back(Operation::createOperation(op->pack()));
  }
  timed(
      state, [] { return storedList(1); },
      [&received](BaseList& list) {
        ListImpl& impl = implOf(list);
        for (const auto& op : received) impl.execute(op, nullptr);
      });
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListReceiveInsert)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
