// Writes the seed corpus of the fuzz targets from real packed forms:
//
//   tesslet_fuzz_seeds <corpus dir>
//
// makes <corpus dir>/<target>/seed-<n> for every target. The corpus in the
// repository (fuzz/corpus/) was made with it; run it again when a format
// changes. Inputs that a target splits with FuzzedDataProvider get their
// control bytes where the provider takes them: integers from the end (the
// last byte most significant, the value offset by the type's minimum), byte
// runs from the front.
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <tesslet/JsonElement.h>
#include <tesslet/Time.h>
#include <tesslet/Value.h>

#include "FuzzSupport.h"
#include "client/Protocol.h"
#include "PushPullFixture.h"
#include "core/Packer.h"
#include "datatypes/IntCounterImpl.h"
#include "datatypes/OperationArraySet.h"
#include "datatypes/OperationIntCounter.h"
#include "datatypes/OperationMapPut.h"
#include "datatypes/OperationRealCounter.h"
#include "datatypes/OperationVariableSet.h"
#include "datatypes/RealCounterImpl.h"
#include "engine/ACE.h"
#include "engine/DatatypeProperty.h"
#include "engine/OperationCreate.h"
#include "engine/OperationDelete.h"
#include "engine/OperationError.h"
#include "engine/OperationProperty.h"
#include "engine/OperationQueuePack.h"
#include "engine/OperationSnapshot.h"
#include "engine/TypeInfo.h"

namespace {

using Bytes = std::vector<char>;
using namespace tesslet;

void write(const std::filesystem::path& dir, const std::string& target,
           const std::vector<Bytes>& seeds) {
  const std::filesystem::path folder = dir / target;
  std::filesystem::create_directories(folder);
  int n = 0;
  for (const Bytes& seed : seeds) {
    std::ofstream out(folder / ("seed-" + std::to_string(n++)), std::ios::binary);
    out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
  }
}

// Appends the bytes from which FuzzedDataProvider::ConsumeIntegral<T> reads
// `value` when they are the last ones left.
template <typename T>
void appendConsumable(Bytes& bytes, T value) {
  using U = std::make_unsigned_t<T>;
  const U offset =
      static_cast<U>(static_cast<U>(value) - static_cast<U>(std::numeric_limits<T>::min()));
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes.push_back(static_cast<char>((offset >> (8 * i)) & 0xFF));
  }
}

DatatypeProperty richProperty() {
  DatatypeProperty property(UUID(0x1234, 0x5678));
  const Timestamp stamp(0x0001000000000020LL, 3);
  property.setPublicAccess(Permission::READ, stamp);
  property.updateAcl(UUID(1, 1), Permission::READ_WRITE, stamp);
  property.updateAcl(UUID(-2, 2), Permission::READ, stamp);
  property.updateConfig("maxHisSize", "500", stamp);
  return property;
}

std::vector<std::shared_ptr<Operation>> operations() {
  const DatatypeProperty property = richProperty();
  std::vector<std::shared_ptr<Operation>> all = {
      std::make_shared<OperationCreate>(Bytes{1, 2, 3}, property.pack()),
      std::make_shared<OperationDelete>(),
      std::make_shared<OperationError>(-104),
      std::make_shared<OperationSnapshot>(Bytes{4, 5}, 88, property.pack()),
      std::make_shared<OperationProperty>(property, Timestamp(0x0001000000000020LL, 3)),
      std::make_shared<OperationIntCounter>(-70000),
      std::make_shared<OperationRealCounter>(2.5),
  };
  int n = 0;
  for (const auto& operation : all) {
    operation->setOperationId(OperationId(-32767, 30 + n, 7, INT_MIN + 1 + n));
    operation->setDatatypeState(ExtendedState::ATTACHED);
    ++n;
  }
  return all;
}

OperationQueue queueOf(const std::vector<std::shared_ptr<Operation>>& list) {
  OperationQueue queue;
  for (const auto& operation : list) queue.put(operation);
  return queue;
}

std::vector<Bytes> unpackerSeeds() {
  Packer packer;
  packer.writeBool(true);
  packer.writeByte(-33);
  packer.writeShort(-129);
  packer.writeInt(70000);
  packer.writeLong(LLONG_MIN);
  packer.writeFloat(1.5f);
  packer.writeDouble(-2.25);
  packer.writeData(Bytes(40, 'd'));
  packer.writeString("text");
  packer.writeUuid(UUID(1, 2));
  packer.writeTimestamp(Timestamp(5, 6));
  ACE(Permission::READ_WRITE, Timestamp(7, 8)).pack(packer);
  const Bytes stream = packer.finish();

  std::vector<Bytes> seeds;
  // The reads that match the stream, then every kind in turn over it.
  Bytes matching = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  Bytes every = {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  for (const Bytes& choices : {matching, every}) {
    Bytes seed = choices;
    seed.insert(seed.end(), stream.begin(), stream.end());
    seed.push_back(static_cast<char>(choices.size() - 1));  // the count, taken from the end
    seeds.push_back(seed);
  }
  return seeds;
}

std::vector<Bytes> operationSeeds() {
  std::vector<Bytes> seeds;
  const auto all = operations();
  for (const auto& operation : all) seeds.push_back(operation->pack());
  seeds.push_back(queueOf(all).pack());
  return seeds;
}

std::vector<Bytes> syncUnitSeeds() {
  const UUID uuid(0x0102030405060708LL, 0x1112131415161718LL);
  const auto all = operations();
  auto error = std::make_shared<OperationError>(-11);
  std::vector<Bytes> seeds;
  const struct {
    std::uint8_t flags;
    OperationQueue queue;
    CheckPoint arrived;
  } units[] = {
      {0x00, OperationQueue(), CheckPoint(7, INT_MIN)},
      {0x01, queueOf({all[0], all[4]}), CheckPoint(10, INT_MIN + 2)},
      {0x03, queueOf({all[0]}), CheckPoint(3, INT_MIN + 1)},
      {0x04, OperationQueue(), CheckPoint(9, INT_MIN + 2)},
      {0x10, queueOf({all[3], all[4]}), CheckPoint(88, INT_MIN + 3)},
      {0x20, queueOf({error}), CheckPoint(9, INT_MIN)},
  };
  for (const auto& unit : units) {
    const OperationQueuePack pack(uuid, "key-1", 5, -32767, unit.queue, unit.arrived,
                                  TypeInfo(std::int8_t{5}, std::int8_t{2}), unit.flags);
    Bytes seed = pack.pack();
    // The replica's check point, taken from the end: Int sequence, then Long lamport.
    appendConsumable<int>(seed, INT_MIN + 1);
    appendConsumable<long long>(seed, 7);
    seeds.push_back(seed);
  }
  return seeds;
}

std::vector<Bytes> propertySeeds() {
  const DatatypeProperty property = richProperty();
  return {
      DatatypeProperty(UUID(3, 4)).pack(),
      property.pack(),
      property.packWithUniqueTimestamp(Timestamp(0x0001000000000020LL, 3)),
      DatatypeProperty(UUID(3, 4)).packWithUniqueTimestamp(Timestamp(1, 1)),
  };
}

std::vector<Bytes> typeInfoSeeds() {
  return {
      TypeInfo(std::int8_t{5}, std::int8_t{2}).pack(),
      TypeInfo(std::int8_t{9}, std::uint64_t{200}).pack(),
      TypeInfo(std::int8_t{9}, std::uint64_t{1024}).pack(),
      TypeInfo(std::int8_t{6}).pack(),
  };
}

std::vector<Bytes> valueSeeds() {
  const Value values[] = {
      Value(),
      Value(true),
      Value(-7),
      Value(1LL << 40),
      Value(2.5),
      Value("text"),
      Value(Bytes{1, 2, 3}),
      Value(Time(1700000000000LL)),
      Value(JsonParser::parseObject(R"({"a":[1,2.5,"x",null,true],"b":{"c":"d"}})")),
  };
  std::vector<Bytes> seeds;
  Packer all;
  for (const Value& value : values) {
    Packer one;
    value.encode(one);
    seeds.push_back(one.finish());
    value.encode(all);
  }
  seeds.push_back(all.finish());  // the target reads values until the input ends
  return seeds;
}

std::vector<Bytes> counterSeeds() {
  std::vector<Bytes> seeds;
  for (int value : {300, -70000, INT_MIN}) {
    seeds.push_back(IntCounterImpl("s", nullptr, value).doPackSnapshot());
  }
  for (double value : {2.5, -0.0, 1e300}) {
    seeds.push_back(RealCounterImpl("s", nullptr, value).doPackSnapshot());
  }
  return seeds;
}

// One frame of every message kind, as the library writes them.
std::vector<Bytes> protocolSeeds() {
  const UUID client(0x0102030405060708LL, 0x1112131415161718LL);
  const UUID user(0x2122232425262728LL, 0x3132333435363738LL);
  const auto all = operations();
  const std::vector<OperationQueuePack> units = {
      OperationQueuePack(client, "key-1", 5, 0, queueOf({all[0], all[4]}), CheckPoint(10, 2),
                         TypeInfo(std::int8_t{5}, std::int8_t{2}), 0x01),
      OperationQueuePack(user, "key-2", 5, 1, OperationQueue(), CheckPoint(3, 1),
                         TypeInfo(std::int8_t{6}), 0x00),
  };
  return {
      ClientCreateRequest(client, ClientCreateRequest::SYNC_TYPE, R"({"os_name":"x"})").pack(),
      ClientCreateReply(0x1000001, 1, 1700000000123LL, user).pack(),
      ClientActivate(42, client, 2, user).pack(),
      ClientActivateReply(42, -3).pack(),
      ClientDeactivate(7).pack(),
      ClientPushPullRequest(42, 1, units).pack(),
      ClientPushPullReply(42, 1, units).pack(),
      ServerPushOnly(42, units).pack(),
  };
}

// Push-pull replies for the datatypes the pushpull target registers: the
// state bytes, then each unit as a 2-byte length and its pack bytes.
std::vector<Bytes> pushPullSeeds() {
  namespace fixture = tesslet_fuzz::pushpull;
  const auto& slots = fixture::slots();
  const auto slot = [&](const char* key) -> const fixture::Slot& {
    for (const auto& s : slots) {
      if (std::string(s.key) == key) return s;
    }
    return slots.front();
  };
  // Another client's operation with the given Lamport counter.
  const auto remote = [](std::shared_ptr<Operation> operation, long long lamport, int seq) {
    operation->setOperationId(OperationId(-32768, lamport, 9, INT_MIN + seq));
    return operation;
  };
  const auto unit = [&](const char* key, const UUID& uuid, std::uint8_t flags,
                        std::vector<std::shared_ptr<Operation>> operations, long long lamport) {
    const fixture::Slot& s = slot(key);
    return OperationQueuePack(uuid, key, static_cast<std::int8_t>(s.type), -32768,
                              queueOf(operations), CheckPoint(lamport, INT_MIN), s.typeInfo, flags)
        .pack();
  };
  const auto seed = [&](std::vector<std::uint8_t> states, const std::vector<Bytes>& units) {
    Bytes bytes(states.begin(), states.end());
    for (const Bytes& u : units) {
      bytes.push_back(static_cast<char>((u.size() >> 8) & 0xFF));
      bytes.push_back(static_cast<char>(u.size() & 0xFF));
      bytes.insert(bytes.end(), u.begin(), u.end());
    }
    return bytes;
  };
  const std::vector<std::uint8_t> attached(slots.size(), 0);  // kStates[0]
  const std::vector<std::uint8_t> attaching(slots.size(), 1);
  const Timestamp stamp(1, 9);
  const UUID fresh(0x200, 7);
  const Bytes snapshot = IntCounterImpl("s", nullptr, 40).doPackSnapshot();
  return {
      // Plain units for several kinds, in one reply.
      seed(attached,
           {unit("counter", slot("counter").uuid, 0,
                 {remote(std::make_shared<OperationIntCounter>(5), 1, 1)}, 1),
            unit("variable", slot("variable").uuid, 0,
                 {remote(std::make_shared<OperationVariableSet>(Value(3), stamp), 1, 1)}, 1),
            unit("array", slot("array").uuid, 0,
                 {remote(std::make_shared<OperationArraySet>(2, Value(4), stamp), 1, 1)}, 1),
            unit("map", slot("map").uuid, 0,
                 {remote(std::make_shared<OperationMapPut>(Value("k"), Value(1), stamp), 1, 1)},
                 1)}),
      // Two units of one datatype that follow on from one another.
      seed(attached, {unit("counter", slot("counter").uuid, 0,
                           {remote(std::make_shared<OperationIntCounter>(1), 1, 1)}, 1),
                      unit("counter", slot("counter").uuid, 0,
                           {remote(std::make_shared<OperationIntCounter>(2), 2, 2)}, 2)}),
      // A map operation for the counter.
      seed(attached,
           {unit("counter", slot("counter").uuid, 0,
                 {remote(std::make_shared<OperationMapPut>(Value("k"), Value(1), stamp), 1, 1)},
                 1)}),
      // Attach replies: a free service UUID, and one another datatype holds.
      seed(attaching, {unit("counter", fresh, OperationQueuePack::FLAG_ATTACH,
                            {remote(std::make_shared<OperationIntCounter>(5), 1, 1)}, 1),
                       unit("real", slot("map").uuid, OperationQueuePack::FLAG_ATTACH, {}, 0)}),
      // A snapshot, and an error unit.
      seed(attached,
           {unit("counter", slot("counter").uuid, OperationQueuePack::FLAG_SNAPSHOT,
                 {remote(std::make_shared<OperationSnapshot>(snapshot, 6, Bytes()), 6, 1)}, 6),
            unit("list", slot("list").uuid, OperationQueuePack::FLAG_ERROR,
                 {std::make_shared<OperationError>(-11)}, 0)}),
  };
}

// Pushed frames for the datatypes the serverpush target registers: the state
// bytes, then one frame as the service sends it. Server pushes name their
// datatypes by UUID alone; the check points are behind, level with and ahead
// of the stored ones; and activation replies with every result.
std::vector<Bytes> serverPushSeeds() {
  namespace fixture = tesslet_fuzz::pushpull;
  const auto& slots = fixture::slots();
  const auto unit = [](const fixture::Slot& slot, long long lamport) {
    return OperationQueuePack(slot.uuid, "", static_cast<std::int8_t>(slot.type), -32768,
                              OperationQueue(), CheckPoint(lamport, INT_MIN), TypeInfo(), 0);
  };
  const auto seed = [&](std::uint8_t state, const Bytes& frame) {
    Bytes bytes(slots.size(), static_cast<char>(state));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    return bytes;
  };
  std::vector<OperationQueuePack> everyKind;
  for (const auto& slot : slots) everyKind.push_back(unit(slot, 5));
  std::vector<Bytes> seeds = {
      seed(0, ServerPushOnly(fixture::kClientNum, everyKind).pack()),
      seed(1, ServerPushOnly(fixture::kClientNum, {unit(slots[0], 0), unit(slots[4], 1LL << 40)})
                  .pack()),
      seed(0, ServerPushOnly(fixture::kClientNum, {}).pack()),
      seed(0, ServerPushOnly(fixture::kClientNum,
                             {OperationQueuePack(UUID(0x300, 1), "", 1, 0, OperationQueue(),
                                                 CheckPoint(9, INT_MIN), TypeInfo(), 0)})
                  .pack()),
  };
  for (int result : {0, -1, -2, -3, -4, 1}) {
    seeds.push_back(
        seed(0, ClientActivateReply(fixture::kClientNum, static_cast<std::int8_t>(result)).pack()));
  }
  return seeds;
}

// JSON texts: trees built and printed by the library, and hand-written text
// with white space, escapes, numbers at their edges and nesting.
std::vector<Bytes> jsonSeeds() {
  JsonObject profile;
  profile.insert("name", "Ada");
  profile.insert("tags", JsonArray{1, 2});
  profile.insert("nested", JsonObject());
  JsonArray mixed;
  mixed.insert(2.5);
  mixed.insert("x");
  mixed.insert(true);
  const std::string texts[] = {
      profile.toJsonString(),
      mixed.toJsonString(),
      R"( { "b" : [ null , false , -0.0 , 1e-7 , 18446744073709551615 ] , "a" : "\u00e9\n\"" } )",
      R"("\ud83d\ude00 text")",
      "-9223372036854775808",
      "[[[[[[[[[[[[[[[[{}]]]]]]]]]]]]]]]]",
  };
  std::vector<Bytes> seeds;
  for (const std::string& text : texts) seeds.emplace_back(text.begin(), text.end());
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <corpus dir>\n";
    return 2;
  }
  tesslet_fuzz::quietLogging();
  const std::filesystem::path dir = argv[1];
  write(dir, "unpacker_fuzz", unpackerSeeds());
  write(dir, "operation_fuzz", operationSeeds());
  write(dir, "syncunit_fuzz", syncUnitSeeds());
  write(dir, "property_fuzz", propertySeeds());
  write(dir, "typeinfo_fuzz", typeInfoSeeds());
  write(dir, "value_fuzz", valueSeeds());
  write(dir, "counter_fuzz", counterSeeds());
  write(dir, "protocol_fuzz", protocolSeeds());
  write(dir, "pushpull_fuzz", pushPullSeeds());
  write(dir, "serverpush_fuzz", serverPushSeeds());
  write(dir, "json_fuzz", jsonSeeds());
  return 0;
}
