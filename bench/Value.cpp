// Value speed: lookups in maps keyed by Value, where JSON-object keys are
// compared by their compact texts (kept by each object once printed), and
// encoding and decoding the value bytes.
#include <tesslet/Value.h>

#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "core/Packer.h"
#include "core/Unpacker.h"

namespace {

using tesslet::JsonArray;
using tesslet::JsonObject;
using tesslet::Value;

// Each n gives its own id, name and inner x (7 gives 7, "item 7" and 3.5), so the lookup maps get
// no duplicate keys for emplace to drop, while a second call with the same n builds an equal
// document.
JsonObject document(int n) {
  JsonObject object;
  object.insert("id", n);
  object.insert("name", "item " + std::to_string(n));
  object.insert("tags", JsonArray{1, 2, 3, 4});
  JsonObject inner;
  inner.insert("x", n * 0.5);
  object.insert("inner", inner);
  return object;
}

void BM_JsonKeyedMapLookup(benchmark::State& state) {
  std::map<Value, int, Value::Comparator> map;
  const int size = static_cast<int>(state.range(0));
  for (int i = 0; i < size; ++i) map.emplace(Value(document(i)), i);
  // Built apart from the stored key, so a match rests on content: for size 100 it equals the key
  // made from document(50).
  const Value probe(document(size / 2));
  for (auto _ : state) benchmark::DoNotOptimize(map.find(probe));
}
BENCHMARK(BM_JsonKeyedMapLookup)->Arg(100)->Arg(10000);

void BM_StringKeyedMapLookup(benchmark::State& state) {
  std::map<Value, int, Value::Comparator> map;
  const int size = static_cast<int>(state.range(0));
  // The documents' texts are made here, outside the timed loop, which then compares plain string
  // Values.
  for (int i = 0; i < size; ++i) map.emplace(Value(document(i).toJsonString()), i);
  const Value probe(document(size / 2).toJsonString());
  for (auto _ : state) benchmark::DoNotOptimize(map.find(probe));
}
BENCHMARK(BM_StringKeyedMapLookup)->Arg(100)->Arg(10000);

void BM_JsonValueRoundTrip(benchmark::State& state) {
  const Value value(document(7));
  for (auto _ : state) {
    // A new packer and unpacker per pass keep bytes from piling up; their setup is timed too.
    tesslet::Packer packer;
    value.encode(packer);
    tesslet::Unpacker unpacker(packer.finish());
    benchmark::DoNotOptimize(Value::decode(unpacker));
  }
}
BENCHMARK(BM_JsonValueRoundTrip);

}  // namespace
