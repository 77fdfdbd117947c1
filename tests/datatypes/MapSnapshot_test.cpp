// Map snapshots and the rest of the map's life: its own snapshot bytes and
// their restore, the merge of a service snapshot key by key (with the
// replay of this client's unsent writes through the engine), damaged bytes
// in both forms, compaction of old tombstones, the type and text forms, and
// the typed classes the datatype factory makes.
#include <tesslet/Map.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Packer.h"
#include "datatypes/MapImpl.h"
#include "engine/DatatypeFactory.h"
#include "engine/OperationQueuePack.h"
#include "engine/OperationSnapshot.h"
#include "support/DecoderChecks.h"
#include "support/MapFixture.h"

namespace tesslet {
namespace {

using tesslet_test::AnyMap;
using tesslet_test::at;
using tesslet_test::contentsOf;
using tesslet_test::hex;
using tesslet_test::makeAttachedMap;
using tesslet_test::mapImplOf;
using tesslet_test::ServiceItem;
using tesslet_test::serviceSnapshot;
using Contents = std::map<Value, Value>;

// A timestamp of the given epoch.
Timestamp inEpoch(short epoch, long long lamport, int clientNum) {
  // The epoch fills the top 16 bits and the Lamport counter the low 48: epoch -32768 with counter
  // 1 gives 0x8000000000000001. Going through uint16_t stops a negative epoch from sign-extending,
  // and the shift is done on an unsigned type. The counter is not masked, so it must be
  // non-negative and below 2^48 or it would alter the epoch bits.
  return Timestamp(
      static_cast<long long>((static_cast<std::uint64_t>(static_cast<std::uint16_t>(epoch)) << 48) |
                             static_cast<std::uint64_t>(lamport)),
      clientNum);
}

// Compares tombstones, versions and statuses too, none of which a comparison through contentsOf
// would show.
void expectSameEntries(const MapImpl& a, const MapImpl& b) {
  const MapImpl::Entries left = a.getEntries();
  const MapImpl::Entries right = b.getEntries();
  // Must stay fatal: the loop below tests only the left iterator, so a shorter right side would be
  // walked past its end. It leaves this helper only; the calling test goes on.
  ASSERT_EQ(left.size(), right.size());
  for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
    EXPECT_EQ(l->first, r->first);
    EXPECT_EQ(l->second.timestamp, r->second.timestamp) << l->first;
    EXPECT_EQ(l->second.version, r->second.version) << l->first;
    EXPECT_EQ(l->second.status, r->second.status) << l->first;
  }
}

// Reads the raw entry, so it also finds tombstones, which containsKey denies. A missing key is
// reported as a failure, and the caller then gets the placeholder with version -1.
MapEntry entryOf(const MapImpl& impl, const Value& key) {
  MapEntry entry{Timestamp::nullTimestamp(), -1, MapEntryStatus::ADDED};
  EXPECT_TRUE(impl.getEntry(key, entry)) << key;
  return entry;
}

// ---- Own snapshot bytes ---------------------------------------------------------------------

TEST(MapSnapshotBytes, OneLiveKeyPacksAsDocumentedAndRestores) {
  auto map = std::make_shared<AnyMap>("m");
  MapImpl& impl = *mapImplOf(*map);
  impl.putRemote("a", 7, at(3, 1), 3, nullptr);
  const std::vector<char> bytes = impl.doPackSnapshot();
  // The fields come in the order that entryBytes writes further down: count, key, timestamp,
  // version, status, value. A change of this string means that snapshots already stored would be
  // read differently.
  EXPECT_EQ(hex(bytes), "01 05 a1 61 d3 80 00 00 00 00 00 00 03 01 03 00 02 07");

  auto restored = std::make_shared<AnyMap>("m");
  mapImplOf(*restored)->setSnapshot(bytes, nullptr, false);
  expectSameEntries(*mapImplOf(*restored), impl);
  EXPECT_EQ(contentsOf(*restored), (Contents{{"a", 7}}));
  // Only the value counts towards the content size: 4 for the int 7, nothing for the key "a".
  EXPECT_EQ(restored->getContentSize(), 4u);
}

// The keys and values cover different types, and the later steps add a tombstone, an overwritten
// key and an entry stamped by another client. The restored replica must match in its raw entries
// as well as in what it shows to a reader.
TEST(MapSnapshotBytes, EveryKindOfKeyAndTombstonesSurviveARestore) {
  auto replica = makeAttachedMap(1);
  BaseMap& map = *replica.datatype;
  JsonObject json;
  json.insert("n", 1);
  ASSERT_EQ(map.putAll({{Value(), "void key"},
                        {true, 1LL},
                        {-5, std::vector<char>{0, 1, 2}},
                        {2.5, Time(1234)},
                        {"text", json},
                        {json, false}}),
            Datatype::OK);
  ASSERT_EQ(map.remove(true), Datatype::OK);
  ASSERT_EQ(map.put("text", 1.5), Datatype::OK);
  mapImplOf(map)->putRemote("remote", "r", at(9, 4), 9, nullptr);

  auto restored = std::make_shared<AnyMap>("m");
  mapImplOf(*restored)->setSnapshot(mapImplOf(map)->doPackSnapshot(), nullptr, false);
  expectSameEntries(*mapImplOf(*restored), *mapImplOf(map));
  EXPECT_EQ(contentsOf(*restored), contentsOf(map));
  EXPECT_EQ(restored->getContentSize(), map.getContentSize());
  EXPECT_FALSE(restored->containsKey(true));
  // Packing the restored map must give the same bytes again, so the format does not depend on how
  // a replica came by its entries. The damage test below relies on this when it compares packed
  // bytes.
  EXPECT_EQ(mapImplOf(*restored)->doPackSnapshot(), mapImplOf(map)->doPackSnapshot());
}

// Stored entries whose status does not match their value are read by the
// value; an unknown status is refused.
TEST(MapSnapshotBytes, StatusFollowsTheStoredValue) {
  // Writes a one-entry snapshot by hand so that status and value can contradict each other.
  auto entryBytes = [](int status, bool withValue) {
    Packer packer;
    packer.writeInt(1);
    Value("k").encode(packer);
    packer.writeTimestamp(at(2, 1));
    packer.writeLong(2);
    packer.writeByte(static_cast<std::int8_t>(status));
    (withValue ? Value(5) : Value()).encode(packer);
    return packer.finish();
  };
  auto map = std::make_shared<AnyMap>("m");
  MapImpl& impl = *mapImplOf(*map);
  // Status 0 belongs to a live entry, but the value is void, so the key is read as removed.
  impl.setSnapshot(entryBytes(0, false), nullptr, false);
  EXPECT_FALSE(map->containsKey("k"));
  EXPECT_EQ(entryOf(impl, "k").status, MapEntryStatus::REMOVED);
  // The opposite mismatch: status 2 marks a removal, yet the value 5 makes the key live.
  impl.setSnapshot(entryBytes(2, true), nullptr, false);
  EXPECT_TRUE(map->containsKey("k"));
  EXPECT_NE(entryOf(impl, "k").status, MapEntryStatus::REMOVED);
  EXPECT_THROW(impl.setSnapshot(entryBytes(3, true), nullptr, false), DecodingException);
  EXPECT_TRUE(map->containsKey("k"));  // unchanged by the refused bytes
}

// Damaged stored snapshots may repeat a key or break the key order: a
// repeated key takes its later record (the counts follow it), and keys out
// of order still land where they belong.
TEST(MapSnapshotBytes, RepeatedAndUnorderedKeysAreReadAsTheyCome) {
  struct Record {
    const char* key;
    Value value;  // void: a tombstone
  };
  // Each record gets the same timestamp and version, so the outcome for a repeated key can only
  // come from its position in the bytes, not from the newest-write rule.
  auto bytesOf = [](const std::vector<Record>& records) {
    Packer packer;
    packer.writeInt(static_cast<std::int32_t>(records.size()));
    for (const Record& record : records) {
      Value(record.key).encode(packer);
      packer.writeTimestamp(at(2, 1));
      packer.writeLong(2);
      packer.writeByte(static_cast<std::int8_t>(record.value.isNull() ? 2 : 0));
      record.value.encode(packer);
    }
    return packer.finish();
  };
  auto map = std::make_shared<AnyMap>("m");
  MapImpl& impl = *mapImplOf(*map);
  // Traced: "b" goes from 1 to 2, "a" is live and then a tombstone, "c" is a tombstone and then 4.
  // That leaves two live keys, three entries and a content size of 4 + 4 = 8. A reader that added
  // sizes without taking back the replaced value would count more.
  impl.setSnapshot(bytesOf({{"b", 1}, {"b", 2}, {"a", 3}, {"c", Value()}, {"c", 4}, {"a", Value()}}),
                   nullptr, false);
  EXPECT_EQ(contentsOf(*map), (Contents{{"b", 2}, {"c", 4}}));
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(impl.entryCount(), 3u);
  EXPECT_EQ(impl.getContentSize(), Value(2).size() + Value(4).size());
  EXPECT_FALSE(map->containsKey("a"));
}

// ---- Service snapshot -----------------------------------------------------------------------

using Start = tesslet_test::KeyStart;

struct MergeCase {
  const char* name;
  Start start;  // "k": live = 1 put at (5, 2) version 1; tombstone removed at (5, 2) version 1
  // Time of the service's item for "k", to be held against the start entry's (5, 2).
  Timestamp t;
  Value value;  // void: removed at the service
  bool liveAfter;
  Value valueAfter;
  Timestamp entryAfter;
  long long versionAfter;  // 20 is the replica's Lamport counter
  // In the table 0 goes with a key that becomes live, 1 with a live value that is replaced and 2
  // with a live key that is removed. Cases that leave the visible contents alone report nothing,
  // even when the entry's timestamp moves.
  int reported;            // -1: none
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const MergeCase& c, std::ostream* out) {
  *out << c.name;
}

class MapServiceSnapshot : public ::testing::TestWithParam<MergeCase> {};

// Runs one row: bring "k" to its start state, merge a service snapshot that names only "k", then
// check the visible value, the raw entry and the report.
TEST_P(MapServiceSnapshot, MergesTheNamedKey) {
  const MergeCase& c = GetParam();
  auto replica = makeAttachedMap(1);
  MapImpl& impl = *mapImplOf(*replica.datatype);
  tesslet_test::startKey(impl, c.start);
  // Counter 20 is above every time in the table, so an expected version of 20 shows that the merge
  // stamped the entry, while 1 shows that it kept its start version.
  impl.setOpId(OperationId(-32768, 20, 1, 3));

  MapUpdateParam param(replica.datatype);
  impl.setSnapshot(serviceSnapshot({ServiceItem{c.t, "k", c.value}}), &param, true);
  // Comes after the merge and before the reports are read.
  impl.finalizeParam(&param);

  EXPECT_EQ(impl.containsKey("k"), c.liveAfter);
  if (c.liveAfter) {
    EXPECT_EQ(tesslet_test::valueOf(impl.get("k")), c.valueAfter);
  }
  // The live values in the table are ints of size 4; a tombstone adds nothing.
  EXPECT_EQ(impl.getContentSize(), c.liveAfter ? 4u : 0u);
  const MapEntry entry = entryOf(impl, "k");
  EXPECT_EQ(entry.timestamp, c.entryAfter);
  EXPECT_EQ(entry.version, c.versionAfter);
  EXPECT_EQ(entry.status == MapEntryStatus::REMOVED, !c.liveAfter);
  ASSERT_NO_FATAL_FAILURE(tesslet_test::expectReported(param, c.reported));
}

// Times are compared only when the entry and the item agree on whether the key is live. If they
// disagree, the service wins even when older: a put at (3, 3) revives a tombstone of (5, 2), and a
// removal at (3, 3) takes away a value of (5, 2). Between two live values the item must be
// strictly newer, with the client number breaking ties, so (5, 2) and (5, 1) both lose to the
// entry's (5, 2). A newer removal moves a tombstone's time but leaves its version at 1.
INSTANTIATE_TEST_SUITE_P(
    Table, MapServiceSnapshot,
    ::testing::Values(
        MergeCase{"AbsentRemoved", Start::ABSENT, at(3, 3), Value(), false, 0, at(3, 3), 20, -1},
        MergeCase{"AbsentPresent", Start::ABSENT, at(3, 3), 2, true, 2, at(3, 3), 20, 0},
        MergeCase{"TombstoneRemovedOlder", Start::TOMBSTONE, at(3, 3), Value(), false, 0, at(5, 2),
                  1, -1},
        // The tombstone moves to the newer removal, as a received one would.
        MergeCase{"TombstoneRemovedNewer", Start::TOMBSTONE, at(7, 3), Value(), false, 0, at(7, 3),
                  1, -1},
        MergeCase{"TombstonePresent", Start::TOMBSTONE, at(3, 3), 2, true, 2, at(3, 3), 20, 0},
        MergeCase{"LiveRemoved", Start::LIVE, at(3, 3), Value(), false, 0, at(3, 3), 20, 2},
        MergeCase{"LivePresentNewer", Start::LIVE, at(6, 1), 2, true, 2, at(6, 1), 20, 1},
        MergeCase{"LivePresentEqual", Start::LIVE, at(5, 2), 2, true, 1, at(5, 2), 1, -1},
        MergeCase{"LivePresentOlder", Start::LIVE, at(5, 1), 2, true, 1, at(5, 2), 1, -1}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// A service snapshot stands for the whole map, so a live key it does not name counts as removed. A
// key that is already a tombstone keeps its time and version.
TEST(MapServiceSnapshotMerge, UnnamedLiveKeysBecomeTombstonesThatAnyWriteBeats) {
  auto replica = makeAttachedMap(1);
  MapImpl& impl = *mapImplOf(*replica.datatype);
  impl.putRemote("live", 1, at(5, 2), 1, nullptr);
  impl.putRemote("tomb", 1, at(4, 2), 1, nullptr);
  impl.removeRemote("tomb", at(5, 2), 2, nullptr);
  impl.setOpId(OperationId(-32768, 20, 1, 3));

  MapUpdateParam param(replica.datatype);
  impl.setSnapshot(serviceSnapshot({}), &param, true);
  impl.finalizeParam(&param);
  EXPECT_TRUE(impl.empty());
  EXPECT_EQ(impl.getContentSize(), 0u);
  const MapEntry gone = entryOf(impl, "live");
  EXPECT_EQ(gone.status, MapEntryStatus::REMOVED);
  // The snapshot gives no time for this removal. Keeping the old (5, 2) would refuse later writes
  // with smaller timestamps; the minimum timestamp lets them through.
  EXPECT_EQ(gone.timestamp, Timestamp::minTimestamp());
  EXPECT_EQ(gone.version, 20);
  const MapEntry tomb = entryOf(impl, "tomb");
  EXPECT_EQ(tomb.timestamp, at(5, 2));
  EXPECT_EQ(tomb.version, 2);
  using Report = std::pair<Value, MapEntryStatus>;
  // "tomb" is not reported, since it was already gone for the application.
  EXPECT_EQ(param.getEntries(), (std::vector<Report>{{"live", MapEntryStatus::REMOVED}}));

  // (1, 1) is older than the value that "live" once had at (5, 2), yet it wins against the minimum
  // timestamp.
  impl.putRemote("live", 3, at(1, 1), 21, nullptr);
  EXPECT_EQ(tesslet_test::valueOf(impl.get("live")), Value(3));
}

TEST(MapServiceSnapshotMerge, AKeyNamedTwiceKeepsTheLastItemConsistently) {
  auto map = std::make_shared<AnyMap>("m");
  MapImpl& impl = *mapImplOf(*map);
  // The first item adds the ten characters of "long value" and the second must take them off
  // again. The next snapshot then starts from the tombstone left here and runs the other way, from
  // removal to put, ending at the size of "abc", 3. In both snapshots the last item is also the
  // newest.
  impl.setSnapshot(serviceSnapshot({{at(1, 1), "k", "long value"}, {at(2, 1), "k", Value()}}),
                   nullptr, true);
  EXPECT_FALSE(impl.containsKey("k"));
  EXPECT_EQ(impl.getContentSize(), 0u);
  impl.setSnapshot(serviceSnapshot({{at(1, 1), "k", Value()}, {at(2, 1), "k", "abc"}}), nullptr,
                   true);
  EXPECT_EQ(tesslet_test::valueOf(impl.get("k")), Value("abc"));
  EXPECT_EQ(impl.getContentSize(), 3u);
  EXPECT_EQ(entryOf(impl, "k").timestamp, at(2, 1));
}

// A snapshot reply while this client has an unsent put: the engine replays
// the put after the snapshot, and it must take effect here, as it will on
// every replica that receives it later.
struct ReplayCase {
  const char* name;
  // Items that concern "mine"; the test itself appends one for "theirs".
  std::vector<ServiceItem> snapshot;
  // Whether "mine" is live after the replay. Its value is not checked, so in PutAfter this says
  // only that the key exists.
  bool mineLive;
};

void PrintTo(const ReplayCase& c, std::ostream* out) {
  *out << c.name;
}

class MapSnapshotReplay : public ::testing::TestWithParam<ReplayCase> {};

// Sends a complete snapshot reply through the engine rather than calling setSnapshot, because the
// replay of unsent operations happens there. The replayed put keeps its original time (1, 1) and
// competes with whatever the snapshot left for the key.
TEST_P(MapSnapshotReplay, OwnUnsentPutsAreReplayedByTimestamp) {
  const ReplayCase& c = GetParam();
  auto replica = makeAttachedMap(1);
  DatatypeImpl& impl = *replica.impl();
  ASSERT_EQ(replica.datatype->put("mine", 1), Datatype::OK);  // at (1, 1), not sent

  std::vector<ServiceItem> items = c.snapshot;
  items.push_back(ServiceItem{at(2, 2), "theirs", 2});
  auto snapshot =
      std::make_shared<OperationSnapshot>(serviceSnapshot(items), 5, impl.getAcl().pack());
  // Lamport 10 is well above the replica's own counter, which stands at 1 after its single put;
  // the version check at the end depends on that gap.
  snapshot->setOperationId(OperationId(-32768, 10, 2, impl.getCheckPoint().getSequenceNum()));
  OperationQueue queue;
  queue.put(snapshot);
  // The checkpoint repeats the sequence number that the replica already holds, so the reply does
  // not acknowledge the put and it remains to be replayed.
  OperationQueuePack unit(impl.getUuid(), impl.getKey(), 5, -32768, queue,
                          CheckPoint(5, impl.getCheckPoint().getSequenceNum()), impl.getTypeInfo(),
                          OperationQueuePack::FLAG_SNAPSHOT);
  ASSERT_TRUE(impl.applyPushPullReply(unit));

  EXPECT_EQ(tesslet_test::valueOf(replica.datatype->get("theirs")), Value(2));
  EXPECT_EQ(replica.datatype->containsKey("mine"), c.mineLive);
  EXPECT_EQ(replica.helper->updateSnapshotCount(), 1);
  // Later writes are stamped after everything the snapshot held.
  EXPECT_GE(replica.datatype->getVersion(), 10);
}

// In NotNamed the merge turns "mine" into a tombstone of the minimum timestamp, which the replayed
// (1, 1) beats. In RemovedBefore the removal at (1, 0) loses to (1, 1) on the client number. At
// (3, 2) the service's write is newer than the replay, so its removal or its value 9 stands.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapSnapshotReplay,
    ::testing::Values(ReplayCase{"NotNamed", {}, true},
                      ReplayCase{"RemovedBefore", {{at(1, 0), "mine", Value()}}, true},
                      ReplayCase{"RemovedAfter", {{at(3, 2), "mine", Value()}}, false},
                      ReplayCase{"PutAfter", {{at(3, 2), "mine", 9}}, true}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

// ---- Damaged bytes --------------------------------------------------------------------------

TEST(MapSnapshotDamage, BothFormsRefuseDamageWithoutChangingTheReplica) {
  // Both inputs mix live and removed keys and string and int keys, so that damage can fall on
  // different kinds of record.
  auto source = makeAttachedMap(1);
  ASSERT_EQ(source.datatype->putAll({{"a", 1}, {"b", "two"}, {3, 4.5}}), Datatype::OK);
  ASSERT_EQ(source.datatype->remove("b"), Datatype::OK);
  const std::vector<char> own = mapImplOf(*source.datatype)->doPackSnapshot();
  const std::vector<char> service =
      serviceSnapshot({{at(1, 2), "a", 5}, {at(2, 2), "z", Value()}, {at(3, 2), 7, "seven"}});

  for (const bool fromService : {false, true}) {
    SCOPED_TRACE(fromService ? "service" : "own");
    auto target = makeAttachedMap(2);
    MapImpl& impl = *mapImplOf(*target.datatype);
    // The target holds a live key and a tombstone, so a refused snapshot that had already cleared
    // or merged something would show in the packed bytes.
    impl.putRemote("keep", "me", at(1, 1), 1, nullptr);
    impl.putRemote("gone", 1, at(1, 1), 1, nullptr);
    impl.removeRemote("gone", at(2, 1), 2, nullptr);
    // Packed bytes serve as the reference because they include tombstones, times and versions.
    const std::vector<char> before = impl.doPackSnapshot();
    const int refused = tesslet_test::expectDamageRefusedCleanly(
        fromService ? service : own, [&](const std::vector<char>& bytes) {
          MapUpdateParam param(target.datatype);
          try {
            impl.setSnapshot(bytes, &param, fromService);
          } catch (...) {
            // Checked before the exception is passed on, while the state is still as the failed
            // read left it. The rethrow tells the helper that the bytes were refused.
            EXPECT_EQ(impl.doPackSnapshot(), before);
            EXPECT_TRUE(param.getExistedBefore().empty());
            throw;
          }
          // Bytes that read leave a consistent replica; start again from the same one.
          std::uint64_t size = 0;
          impl.forEach([&](const Value&, const Value& value) {
            size += static_cast<std::uint64_t>(value.size());
          });
          // Some damage still decodes, for instance into another value. No fixed contents can be
          // expected then, but the running size must equal a fresh sum over the live values.
          EXPECT_EQ(impl.getContentSize(), size);
          // Without this reset, the next refused input would be compared with a state that an
          // earlier accepted one had changed.
          impl.setSnapshot(before, nullptr, false);
        });
    // Guards against a pass in which no input was refused and the checks in the catch block never
    // ran.
    EXPECT_GT(refused, 0);
  }
}

// ---- Compaction -----------------------------------------------------------------------------

TEST(MapCompaction, DropsOnlyOldUnwatchedTombstones) {
  auto replica = makeAttachedMap(1);
  MapImpl& impl = *mapImplOf(*replica.datatype);
  const short now = -32763;  // tombstones of epoch -32767 and older are old enough
  // Put and removal share an epoch, with counters 1 and 2, so the removal is the newer write and
  // leaves a tombstone of exactly that epoch.
  auto tombstone = [&](const char* key, short epoch, long long version) {
    impl.putRemote(key, 1, inEpoch(epoch, 1, 2), version, nullptr);
    impl.removeRemote(key, inEpoch(epoch, 2, 2), version, nullptr);
  };
  tombstone("oldest", -32768, 3);
  tombstone("old", -32767, 3);
  tombstone("young", -32766, 3);
  tombstone("current", now, 3);
  tombstone("unseen", -32768, 9);  // the application has not seen version 9 yet
  // Old enough in both epoch and version to be dropped, but live; compaction may take tombstones
  // only.
  impl.putRemote("liveOld", 1, inEpoch(-32768, 1, 2), 1, nullptr);
  // Sets the current epoch from which age is measured. Against -32763, epoch -32767 is 4 behind
  // and is dropped, while -32766 is 3 behind and stays.
  impl.setOpId(OperationId(now, 50, 1, 1));

  // The argument is the highest version the application has seen: version 3 is covered, version 9
  // is not, which keeps "unseen" despite its age.
  EXPECT_TRUE(replica.datatype->performCompaction(5));
  std::vector<Value> left;
  for (const auto& entry : impl.getEntries()) left.push_back(entry.first);
  EXPECT_EQ(left, (std::vector<Value>{"current", "liveOld", "unseen", "young"}));
  EXPECT_EQ(replica.helper->updateDatatypeCount(), 1);
  EXPECT_EQ(tesslet_test::valueOf(replica.datatype->get("liveOld")), Value(1));

  // A put older than a kept tombstone is still refused.
  impl.putRemote("young", 2, inEpoch(-32766, 1, 3), 51, nullptr);
  // The put carries counter 1 against the tombstone's 2 in the same epoch. With the tombstone
  // gone, nothing would have held it back and the removed key would have returned.
  EXPECT_FALSE(replica.datatype->containsKey("young"));
}

// The tombstone is 68 epochs old and LLONG_MAX covers any version, so neither rule keeps it and
// only the state can make the first call refuse. A false result has two meanings: here nothing was
// touched, but after a failed store the tombstones are already gone from memory.
TEST(MapCompaction, RefusedOutsideAttachedAndReportsAFailedStore) {
  auto replica = makeAttachedMap(1);
  MapImpl& impl = *mapImplOf(*replica.datatype);
  impl.putRemote("k", 1, inEpoch(-32768, 1, 2), 1, nullptr);
  impl.removeRemote("k", inEpoch(-32768, 2, 2), 1, nullptr);
  impl.setOpId(OperationId(-32700, 50, 1, 1));

  impl.setState(ExtendedState::LOCALLY_STORED);
  EXPECT_FALSE(replica.datatype->performCompaction(LLONG_MAX));
  EXPECT_EQ(impl.entryCount(), 1u);
  EXPECT_EQ(replica.helper->updateDatatypeCount(), 0);

  impl.setState(ExtendedState::ATTACHED);
  replica.helper->failUpdateDatatype(true);
  EXPECT_FALSE(replica.datatype->performCompaction(LLONG_MAX));
  EXPECT_EQ(impl.entryCount(), 0u);  // dropped in memory all the same
}

// ---- Type, text and typed classes ---------------------------------------------------------

TEST(MapText, TypeAndTextForms) {
  auto strings = std::make_shared<Map<std::string, int>>("a");
  auto json = std::make_shared<Map<Time, JsonObject>>("b");
  EXPECT_EQ(strings->getImpl()->getTypeAsString(), "Map<std::string, int>");
  EXPECT_EQ(json->getImpl()->getTypeAsString(), "Map<Time, JsonObject>");

  MapImpl& impl = *mapImplOf(*strings);
  impl.putRemote("a", 7, at(1, 1), 1, nullptr);
  impl.putRemote("b", 8, at(1, 1), 1, nullptr);
  // The untyped layer takes a string although the map is declared with int values, which gives the
  // text form two kinds of value to show.
  impl.putRemote("c", "x", at(1, 1), 1, nullptr);
  impl.removeRemote("b", at(2, 1), 2, nullptr);
  // Size is live keys over entries, tombstones included: "a" and "c" out of three. ContentSize is
  // 4 for the int 7 plus 1 for "x".
  EXPECT_EQ(impl.doToString("", false), "Size : 2/3\nContentSize : 5");
  EXPECT_EQ(impl.doToString("  ", true),
            "Size : 2/3\nContentSize : 5\n  Entries : [  \t[a, 7]\n  \t[c, x]\n  ]");
  EXPECT_NE(strings->toString().find("Type : Map<std::string, int>"), std::string::npos);
}

// Looks up the creator for one pair of type numbers and checks that the object it makes is a T,
// holds the given key and hands out the same shared pointer that owns it.
template <typename T>
void expectCreates(std::int8_t keyType, std::int8_t valueType) {
  // The casts to int matter: an int8_t would be streamed as a character.
  SCOPED_TRACE(testing::Message() << int(keyType) << "/" << int(valueType));
  const DatatypeFactory::Creator creator =
      DatatypeFactory::getInstance().lookup(BaseMap::TYPE_NUM, TypeInfo(keyType, valueType));
  const std::shared_ptr<Datatype> made = creator("key", nullptr);
  ASSERT_TRUE(made);
  EXPECT_TRUE(std::dynamic_pointer_cast<T>(made));
  EXPECT_EQ(made->getKey(), "key");
  EXPECT_EQ(made->getImpl()->getTypeNum(), 5);
  EXPECT_EQ(made->getSharedPtr(), made);
}

// Runs one key type against value type numbers 1 to 9; 5 and 7 lead to the same class.
template <typename K>
void expectKeyType(std::int8_t keyType) {
  expectCreates<Map<K, Value>>(keyType, 9);
  expectCreates<Map<K, bool>>(keyType, 1);
  expectCreates<Map<K, int>>(keyType, 2);
  expectCreates<Map<K, long long>>(keyType, 3);
  expectCreates<Map<K, double>>(keyType, 4);
  expectCreates<Map<K, std::string>>(keyType, 5);
  expectCreates<Map<K, std::vector<char>>>(keyType, 6);
  expectCreates<Map<K, std::string>>(keyType, 7);  // no Time-valued class
  expectCreates<Map<K, JsonObject>>(keyType, 8);
}

// Six key types with nine value types each make 54 lookups. A pair without a class must throw
// rather than hand back an empty creator.
TEST(MapFactory, EveryKeyAndValueTypeHasItsClass) {
  expectKeyType<Value>(9);
  expectKeyType<int>(2);
  expectKeyType<long long>(3);
  expectKeyType<double>(4);
  expectKeyType<std::string>(5);
  expectKeyType<Time>(7);
  EXPECT_THROW(DatatypeFactory::getInstance().lookup(5, TypeInfo(std::int8_t{1}, std::int8_t{2})),
               UnregisteredDatatypeException);  // bool keys are not offered
}

}  // namespace
}  // namespace tesslet
