// Fuzz target: map bytes. The input is read as the body of each of the four
// map operations, as the map's own snapshot bytes and as a service snapshot
// merged into a map that already holds live keys and tombstones. Whatever
// reads must leave a consistent map (the content size is the sum of the live
// values; exactly the keys without a value are tombstones), and what a map
// packs must read back to the same bytes.
//
// Seeds (fuzz/corpus/map_fuzz/): packed bodies of the four operations and
// both snapshot forms, taken from real maps.
#include <tesslet/Map.h>
#include <tesslet/TessletException.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "core/Unpacker.h"
#include "datatypes/MapImpl.h"
#include "engine/OperationFactory.h"

TESSLET_FUZZ_QUIET_INIT;

namespace {

using tesslet::MapImpl;
using tesslet::Value;
using tesslet_fuzz::attempt;
using tesslet_fuzz::check;
using AnyMap = tesslet::Map<Value, Value>;

MapImpl& implOf(AnyMap& map) {
  return *static_cast<MapImpl*>(map.getImpl());
}

void checkConsistent(AnyMap& map) {
  MapImpl& impl = implOf(map);
  std::uint64_t size = 0;
  impl.forEach([&](const Value&, const Value& value) {
    check(!value.isNull());
    size += static_cast<std::uint64_t>(value.size());
  });
  check(impl.getContentSize() == size);
  std::size_t live = 0;
  for (const auto& [key, entry] : impl.getEntries()) {
    const bool isLive = impl.containsKey(key);
    check(isLive == (entry.status != tesslet::MapEntryStatus::REMOVED));
    live += isLive ? 1 : 0;
  }
  check(live == impl.size());
  map.toString();
  impl.doToString("\t", true);
}

void checkRoundTrip(AnyMap& map) {
  const std::vector<char> once = implOf(map).doPackSnapshot();
  auto again = std::make_shared<AnyMap>("again");
  implOf(*again).setSnapshot(once, nullptr, false);
  check(implOf(*again).doPackSnapshot() == once);
}

std::shared_ptr<AnyMap> populated() {
  auto map = std::make_shared<AnyMap>("fuzz");
  MapImpl& impl = implOf(*map);
  impl.putRemote("a", 1, tesslet::Timestamp(INT64_MIN + 5, 1), 1, nullptr);
  impl.putRemote(2, "b", tesslet::Timestamp(INT64_MIN + 5, 2), 1, nullptr);
  impl.putRemote("gone", 3, tesslet::Timestamp(INT64_MIN + 4, 1), 1, nullptr);
  impl.removeRemote("gone", tesslet::Timestamp(INT64_MIN + 6, 1), 2, nullptr);
  return map;
}

void asBody(int typeNum, const std::vector<char>& input) {
  const auto create = tesslet::OperationFactory::getInstance().find(typeNum);
  check(static_cast<bool>(create));
  const std::shared_ptr<tesslet::Operation> operation = tesslet_fuzz::readBody(create, input);

  auto map = populated();
  tesslet::MapUpdateParam param(map);
  operation->setOperationId(tesslet::OperationId(-32768, 7, 3, 1));
  map->getImpl()->execute(operation, &param);
  implOf(*map).finalizeParam(&param);
  check(param.getExistedBefore().empty());
  checkConsistent(*map);
  checkRoundTrip(*map);
}

void asSnapshot(const std::vector<char>& input, bool fromService) {
  auto map = fromService ? populated() : std::make_shared<AnyMap>("fuzz");
  tesslet::MapUpdateParam param(map);
  implOf(*map).setSnapshot(input, &param, fromService);
  implOf(*map).finalizeParam(&param);
  checkConsistent(*map);
  checkRoundTrip(*map);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<char> input = tesslet_fuzz::toBytes(data, size);
  for (const int typeNum : {31, 32, 33, 34}) attempt([&] { asBody(typeNum, input); });
  attempt([&] { asSnapshot(input, false); });
  attempt([&] { asSnapshot(input, true); });
  return 0;
}
