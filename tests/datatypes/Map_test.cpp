// Map: operation bodies and sizes, damaged bodies, local writes with their
// result codes and stored operations, refusals that change nothing, reads,
// received writes (last writer wins with tombstones), the update reports of
// a reply (also through a real reply unit and callback), and concurrent use.
#include <tesslet/Config.h>
#include <tesslet/Map.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "datatypes/MapImpl.h"
#include "datatypes/OperationMapPut.h"
#include "datatypes/OperationMapPuts.h"
#include "datatypes/OperationMapRemove.h"
#include "datatypes/OperationMapRemoves.h"
#include "engine/CallbackManager.h"
#include "engine/OperationFactory.h"
#include "engine/OperationQueuePack.h"
#include "support/DecoderChecks.h"
#include "support/MapFixture.h"

namespace tesslet {
namespace {

using tesslet_test::at;
using tesslet_test::contentsOf;
using tesslet_test::deliver;
using tesslet_test::entriesOf;
using tesslet_test::EntryRow;
using tesslet_test::hex;
using tesslet_test::makeAttachedMap;
using tesslet_test::mapImplOf;
using Contents = std::map<Value, Value>;

// The first nine bytes are one 64-bit integer behind its d3 marker: the epoch sits in the top 16
// bits (-32768 is 80 00) and the Lamport number in the lower 48. The client follows as one byte,
// so a timestamp takes ten bytes in the bodies below.
const std::string kTs31 = "d3 80 00 00 00 00 00 00 03 01";  // epoch -32768, Lamport 3, client 1

// ---- Operation bodies ---------------------------------------------------------------

struct BodyCase {
  const char* name;
  std::function<std::shared_ptr<Operation>()> make;
  // The expected body as the text that hex() gives: two digits a byte, with a space between bytes.
  std::string body;
  // The expected doSize(), which is not the length of the body. It is 12 plus the sizes of the
  // keys and values: Put has 1 + 4 + 12 = 17 although its body is 15 bytes long, and Puts has 12 +
  // 2 * (1 + 4) = 22.
  std::uint64_t size;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter, so a
// failure shows the case name and not a dump of the object.
void PrintTo(const BodyCase& c, std::ostream* out) {
  *out << c.name;
}

class MapOperationBody : public ::testing::TestWithParam<BodyCase> {};

// Checks the body alone first, then the full record. pack() and createOperation() must lead back
// to an operation of the same type, name, body and size.
TEST_P(MapOperationBody, PacksSizesAndReadsBackThroughItsRecord) {
  const BodyCase& c = GetParam();
  const std::shared_ptr<Operation> operation = c.make();
  EXPECT_EQ(hex(operation->doPack()), c.body);
  EXPECT_EQ(operation->doSize(), c.size);
  EXPECT_TRUE(operation->isNormal());

  // Epoch, Lamport, client and sequence number, in that order. The first three agree with the
  // at(3, 1) that the cases use as their timestamp.
  operation->setOperationId(OperationId(-32768, 3, 1, 1));
  const std::shared_ptr<Operation> again = Operation::createOperation(operation->pack());
  EXPECT_EQ(again->getTypeNum(), operation->getTypeNum());
  EXPECT_STREQ(again->getName(), operation->getName());
  EXPECT_EQ(hex(again->doPack()), c.body);
  EXPECT_EQ(again->doSize(), c.size);
}

TEST_P(MapOperationBody, DamagedBodiesAreRefusedCleanly) {
  const std::shared_ptr<Operation> operation = GetParam().make();
  // The creator is looked up by type number and called directly, so the damage hits the body
  // decoder itself and not the record around it.
  const OperationFactory::Creator create =
      OperationFactory::getInstance().find(operation->getTypeNum());
  ASSERT_TRUE(create);
  const int refused = tesslet_test::expectDamageRefusedCleanly(
      operation->doPack(), [&](const std::vector<char>& bytes) {
        const std::shared_ptr<Operation> read = create(bytes);
        // Some damaged bytes still decode to a valid operation. Sizing and packing that result
        // again makes sure that what was read can also be used, not just built.
        read->doSize();
        read->doPack();
      });
  // Without this the test would also pass if the decoder accepted whatever it was given.
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, MapOperationBody,
    ::testing::Values(
        BodyCase{"Put",
                 [] { return std::make_shared<OperationMapPut>(Value("a"), Value(7), at(3, 1)); },
                 "05 a1 61 02 07 " + kTs31, 17},
        BodyCase{"Remove",
                 [] { return std::make_shared<OperationMapRemove>(Value("a"), at(3, 1)); },
                 "05 a1 61 " + kTs31, 13},
        BodyCase{"Puts",
                 [] {
                   return std::make_shared<OperationMapPuts>(
                       std::map<Value, Value>{{"b", 2}, {"a", 1}}, at(3, 1));
                 },
                 kTs31 + " 02 05 a1 61 02 01 05 a1 62 02 02", 22},
        BodyCase{
            "EmptyPuts",
            [] { return std::make_shared<OperationMapPuts>(std::map<Value, Value>{}, at(3, 1)); },
            kTs31 + " 00", 12},
        BodyCase{
            "Removes",
            [] {
              return std::make_shared<OperationMapRemoves>(std::vector<Value>{"a", "b"}, at(3, 1));
            },
            kTs31 + " 02 05 a1 61 05 a1 62", 14}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// Puts are read into a map, so of the pairs a=1 and a=2 the second replaces the first. Removes are
// read into a vector, so the same key given twice stays twice.
TEST(MapOperationRead, PutsKeepTheLastOfEqualKeysAndRemovesKeepRepeats) {
  const std::vector<char> puts = tesslet_test::bytes(
      {0xd3, 0x80, 0, 0, 0, 0, 0, 0, 3, 1, 2, 5, 0xa1, 'a', 2, 1, 5, 0xa1, 'a', 2, 2});
  auto readPuts = OperationMapPuts::create(puts);
  EXPECT_EQ(readPuts->getEntries(), (std::map<Value, Value>{{"a", 2}}));

  const std::vector<char> removes =
      tesslet_test::bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 3, 1, 2, 5, 0xa1, 'a', 5, 0xa1, 'a'});
  EXPECT_EQ(OperationMapRemoves::create(removes)->getKeys(), (std::vector<Value>{"a", "a"}));
  // A negative count reads no pairs.
  const std::vector<char> negative =
      tesslet_test::bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 3, 1, 0xff});
  EXPECT_TRUE(OperationMapPuts::create(negative)->getEntries().empty());
}

// ---- Local writes ---------------------------------------------------------------------

class MapLocal : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration. map refers into replica and impl is taken
  // from map, so these three lines must keep their order.
  tesslet_test::Replica<tesslet_test::AnyMap> replica = makeAttachedMap(1);
  BaseMap& map = *replica.datatype;
  MapImpl& impl = *mapImplOf(map);

  MapEntry entry(const Value& key) const {
    // The null timestamp and version -1 stand for "not found". The check below is an EXPECT
    // because a fatal assertion can't be used in a function that returns a value, so a missing key
    // hands back this placeholder and the caller's own checks fail too.
    MapEntry found{Timestamp::nullTimestamp(), -1, MapEntryStatus::ADDED};
    EXPECT_TRUE(impl.getEntry(key, found)) << key;
    return found;
  }
  // Copies the list into a vector so that tests can reach operations by index and with back().
  std::vector<std::shared_ptr<Operation>> stored() const {
    const OperationList list = replica.helper->storedOperations();
    return {list.begin(), list.end()};
  }
};

TEST_F(MapLocal, WritesSetEntriesSizesAndStoreOneOperationEach) {
  // Starts as an error so that the OK checked below must have been written by put().
  Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
  EXPECT_EQ(map.put("a", "xy", code), Datatype::OK);
  EXPECT_EQ(code, Datatype::OK);
  MapEntry first = entry("a");
  EXPECT_EQ(first.timestamp, at(1, 1));
  EXPECT_EQ(first.version, 1);
  EXPECT_EQ(first.status, MapEntryStatus::ADDED);
  // Just the value counts: "xy" is 2, and the key "a" adds nothing.
  EXPECT_EQ(map.getContentSize(), 2u);

  EXPECT_EQ(map.put("a", "wxyz"), Datatype::OK);
  EXPECT_EQ(entry("a").status, MapEntryStatus::UPDATED);
  EXPECT_EQ(entry("a").version, 2);
  EXPECT_EQ(map.getContentSize(), 4u);

  EXPECT_EQ(map.putAll({{"b", 1}, {"c", 2.5}}), Datatype::OK);
  // "wxyz" is 4, the int 4 and the double 8, which makes 16.
  EXPECT_EQ(map.getContentSize(), 4u + 4u + 8u);
  // putAll() is a single operation, the third write here, so both of its keys carry the same
  // timestamp (3, 1).
  EXPECT_EQ(entry("b").timestamp, at(3, 1));
  EXPECT_EQ(entry("c").timestamp, at(3, 1));

  EXPECT_EQ(map.remove("a"), Datatype::OK);
  // Removing keeps the entry as a tombstone with the removal's timestamp, while reads treat the
  // key as absent and its 4 bytes leave the total: 16 - 4 = 12.
  EXPECT_EQ(entry("a").status, MapEntryStatus::REMOVED);
  EXPECT_EQ(entry("a").timestamp, at(4, 1));
  EXPECT_FALSE(map.containsKey("a"));
  EXPECT_EQ(map.get("a"), nullptr);
  EXPECT_EQ(map.getContentSize(), 12u);

  EXPECT_EQ(map.put("a", 9), Datatype::OK);  // back from a tombstone
  // The key had no live value, so the put counts as ADDED and not as UPDATED, although an entry
  // was already there.
  EXPECT_EQ(entry("a").status, MapEntryStatus::ADDED);

  EXPECT_EQ(map.clear(), Datatype::OK);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.getContentSize(), 0u);
  // clear() turns the three live keys into tombstones and drops none of them, so the entry count
  // stays at 3 while the map is empty.
  EXPECT_EQ(impl.entryCount(), 3u);

  const auto ops = stored();
  ASSERT_EQ(ops.size(), 6u);
  // 31 is a put, 33 a putAll and 32 a remove. clear() has no type of its own and is stored as 34,
  // the removal of several keys.
  const std::vector<int> types = {31, 31, 33, 32, 31, 34};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i]->getTypeNum(), types[i]) << i;
    // The writes took the Lamport numbers 1 to 6 without a gap, one for each stored operation.
    EXPECT_EQ(ops[i]->getLamport(), static_cast<long long>(i + 1));
  }
  auto cleared = std::dynamic_pointer_cast<OperationMapRemoves>(ops[5]);
  ASSERT_TRUE(cleared);
  // The stored removal names the keys that were live at the time of the clear, in key order, so a
  // replica that receives it removes just these.
  EXPECT_EQ(cleared->getKeys(), (std::vector<Value>{"a", "b", "c"}));
  EXPECT_EQ(cleared->getTimestamp(), cleared->getOperationId().toTimestamp());
  EXPECT_EQ(entry("b").timestamp, cleared->getTimestamp());
}

TEST_F(MapLocal, RemovingWhatIsNotThereStoresNothing) {
  ASSERT_EQ(map.put("a", 1), Datatype::OK);
  ASSERT_EQ(map.put("gone", 1), Datatype::OK);
  ASSERT_EQ(map.remove("gone"), Datatype::OK);
  // Three operations so far: two puts and the removal that leaves "gone" as a tombstone.
  const std::size_t before = stored().size();

  EXPECT_EQ(map.remove("never"), Datatype::OK);
  EXPECT_EQ(map.remove("gone"), Datatype::OK);
  EXPECT_EQ(map.removeAll({"never", "gone"}), Datatype::OK);
  EXPECT_EQ(stored().size(), before);

  // Of the three names "never" is absent and the second "a" is a repeat. The stored operation
  // therefore holds "a" once, although the operation type itself can carry repeats.
  EXPECT_EQ(map.removeAll({"a", "never", "a"}), Datatype::OK);
  ASSERT_EQ(stored().size(), before + 1);
  auto removes = std::dynamic_pointer_cast<OperationMapRemoves>(stored().back());
  ASSERT_TRUE(removes);
  EXPECT_EQ(removes->getKeys(), (std::vector<Value>{"a"}));

  EXPECT_EQ(map.clear(), Datatype::OK);  // nothing live any more
  EXPECT_EQ(stored().size(), before + 1);

  // An empty putAll() is stored, unlike a removal that finds nothing to remove. Its body is the
  // timestamp and a count of zero.
  EXPECT_EQ(map.putAll({}), Datatype::OK);
  ASSERT_EQ(stored().size(), before + 2);
  // The timestamp is ten bytes at three characters each, so the text from position 30 on is the
  // pair count.
  EXPECT_EQ(hex(stored().back()->doPack()).substr(30), "00");
}

TEST_F(MapLocal, SizeLimitCountsLiveValuesOnly) {
  const int limit = Config::getMaxDatatypeSize();
  // Leaves exactly 4 bytes free, the size of one int.
  ASSERT_EQ(map.put("big", std::string(static_cast<std::size_t>(limit) - 4, 'x')), Datatype::OK);
  EXPECT_EQ(map.put("int", 1), Datatype::OK);  // exactly the limit
  EXPECT_EQ(map.getAvailableSpace(), 0);
  EXPECT_EQ(map.put("more", true), Datatype::DATATYPE_SIZE_EXCEEDED);
  // Replacing a value counts only the difference.
  EXPECT_EQ(map.put("int", 2), Datatype::OK);
  // An int is replaced by a long long, a wider kind. The difference alone is more than the 0 bytes
  // left, so the put is refused and the int stays.
  EXPECT_EQ(map.put("int", 2LL), Datatype::DATATYPE_SIZE_EXCEEDED);
  // An intermediate total over the limit refuses the whole call.
  EXPECT_EQ(map.putAll({{"aaa", 1}, {"big", "small"}}), Datatype::DATATYPE_SIZE_EXCEEDED);
  // "aaa" comes before "big", so its 4 bytes are added while the map is still full. The final
  // total would be 4 + 4 + 5 = 13, yet the call is refused as a whole and the first pair must not
  // stay behind.
  EXPECT_FALSE(map.containsKey("aaa"));
  // Keys do not count.
  EXPECT_EQ(map.put("int", std::string(4, 'y')), Datatype::OK);
  ASSERT_EQ(map.remove("big"), Datatype::OK);
  EXPECT_EQ(map.putAll({{std::string(1000, 'k'), 1}, {"big", std::string(100, 'z')}}),
            Datatype::OK);
  // The string "yyyy" is 4, the int 4 and the new "big" 100. The key of 1000 characters adds
  // nothing.
  EXPECT_EQ(map.getContentSize(), 4u + 4u + 100u);
}

// A refused write returns its code and changes neither the replica, the
// operation id nor what is stored.
struct RefusalCase {
  const char* name;
  // Puts the replica into the state that causes the refusal. It may be empty, and it runs after
  // the two starting entries are written, because in that state they could not be written.
  std::function<void(tesslet_test::Replica<tesslet_test::AnyMap>&)> setUp;
  // Gets the code by reference as well as returning it, so the test can check that both ways of
  // reporting agree.
  std::function<Datatype::ErrorCode(BaseMap&, Datatype::ErrorCode&)> write;
  Datatype::ErrorCode expected;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

class MapRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MapRefusal, ChangesNothing) {
  const RefusalCase& c = GetParam();
  auto replica = makeAttachedMap(1);
  BaseMap& map = *replica.datatype;
  // One operation that leaves two live keys of 4 + 3 = 7 bytes. The sizes and the queue length of
  // 1 checked below come from here.
  ASSERT_EQ(map.putAll({{"a", 1}, {"b", "two"}}), Datatype::OK);
  if (c.setUp) c.setUp(replica);
  // Taken after setUp, so the comparison covers the effects of the refused write and not those of
  // the preparation.
  const auto entries = entriesOf(map);
  const OperationId opId = replica.impl()->getOpId();
  const int storedBefore = replica.helper->storeOperationCount();

  // Starts as OK so that a refusal that forgets to set the code is noticed.
  Datatype::ErrorCode code = Datatype::OK;
  EXPECT_EQ(c.write(map, code), c.expected);
  EXPECT_EQ(code, c.expected);
  EXPECT_EQ(entriesOf(map), entries);
  EXPECT_EQ(contentsOf(map), (Contents{{"a", 1}, {"b", "two"}}));
  EXPECT_EQ(map.getContentSize(), 7u);
  // The Lamport and sequence numbers must be back at their old values even when the write got as
  // far as the store. A number used up by a failed write would leave a gap before the next
  // operation.
  EXPECT_EQ(replica.impl()->getOpId().getLamport(), opId.getLamport());
  EXPECT_EQ(replica.impl()->getOpId().getSequenceNum(), opId.getSequenceNum());
  EXPECT_EQ(replica.impl()->getOperationQueue().size(), 1u);
  EXPECT_LE(replica.helper->storeOperationCount(), storedBefore + 1);  // at most the failed try
}

using Replica = tesslet_test::Replica<tesslet_test::AnyMap>;
const auto kUndefined = [](Replica& r) { r.impl()->setState(ExtendedState::UNDEFINED); };
const auto kStoreFails = [](Replica& r) { r.helper->failStoreOperation(true); };
// A default-constructed property grants no write permission.
const auto kNoPermission = [](Replica& r) { r.impl()->setProperty(DatatypeProperty()); };
// The value is captured by copy because the returned function runs long after the argument is
// gone.
const auto kPut = [](const Value& value) {
  return [value](BaseMap& m, Datatype::ErrorCode& code) { return m.put("a", value, code); };
};
// Exactly the limit, so it would fit into an empty map. In the test it replaces the int under "a"
// while "two" stays, which gives the limit plus 3.
const std::string kHuge(static_cast<std::size_t>(Config::getMaxDatatypeSize()), 'h');

// The cases also fix the order of the checks: an oversized value on an undefined replica reports
// the size and not the state. The store failures come last in the path of a write, so there the
// entries must be put back as they were.
INSTANTIATE_TEST_SUITE_P(
    Codes, MapRefusal,
    ::testing::Values(
        RefusalCase{"VoidPut", nullptr, kPut(Value()), Datatype::INVALID_ARGUMENT},
        RefusalCase{"VoidInPutAll", nullptr,
                    [](BaseMap& m, Datatype::ErrorCode& code) {
                      // The first pair is valid and the second is not, so "c" must not be left
                      // behind when "d" is refused.
                      return m.putAll({{"c", 1}, {"d", Value()}}, code);
                    },
                    Datatype::INVALID_ARGUMENT},
        RefusalCase{"Oversized", nullptr, kPut(kHuge), Datatype::DATATYPE_SIZE_EXCEEDED},
        RefusalCase{"OversizedBeforeState", kUndefined, kPut(kHuge),
                    Datatype::DATATYPE_SIZE_EXCEEDED},
        RefusalCase{"PutUndefined", kUndefined, kPut(2), Datatype::NOT_APPLICABLE},
        RefusalCase{"RemoveUndefined", kUndefined,
                    [](BaseMap& m, Datatype::ErrorCode& code) { return m.remove("a", code); },
                    Datatype::NOT_APPLICABLE},
        RefusalCase{"NoPermission", kNoPermission, kPut(2), Datatype::NO_WRITE_PERMISSION},
        RefusalCase{"PutStoreFails", kStoreFails, kPut(2), Datatype::DATABASE_ERROR},
        RefusalCase{"PutAllStoreFails", kStoreFails,
                    [](BaseMap& m, Datatype::ErrorCode& code) {
                      // Overwrites one key and adds another, so undoing it has to restore the old
                      // value of "a" and also take "z" out entirely.
                      return m.putAll({{"a", 5}, {"z", 6}}, code);
                    },
                    Datatype::DATABASE_ERROR},
        RefusalCase{"RemoveStoreFails", kStoreFails,
                    [](BaseMap& m, Datatype::ErrorCode& code) { return m.remove("b", code); },
                    Datatype::DATABASE_ERROR},
        RefusalCase{"RemoveAllStoreFails", kStoreFails,
                    [](BaseMap& m, Datatype::ErrorCode& code) {
                      return m.removeAll({"a", "b"}, code);
                    },
                    Datatype::DATABASE_ERROR},
        RefusalCase{"ClearStoreFails", kStoreFails,
                    [](BaseMap& m, Datatype::ErrorCode& code) { return m.clear(code); },
                    Datatype::DATABASE_ERROR}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(MapQueueLimit, APutPastTheQueueLimitIsRefused) {
  const int saved = Config::getMaxOperationQueueSize();
  // The limit is shared by the whole process, so it is lowered before the replica is made and put
  // back at the end. The steps in between use EXPECT, so a failed check doesn't skip the restore.
  ASSERT_TRUE(Config::setMaxOperationQueueSize(1024));
  auto replica = makeAttachedMap(1);
  // key 1 + value 1000 + 12 = 1013 fits; a second one does not.
  EXPECT_EQ(replica.datatype->put("a", std::string(1000, 'v')), Datatype::OK);
  EXPECT_EQ(replica.datatype->put("b", std::string(1000, 'v')), Datatype::OPERATION_LIMIT_EXCEEDED);
  EXPECT_FALSE(replica.datatype->containsKey("b"));
  Config::setMaxOperationQueueSize(saved);
}

// After close() writes still change the replica but reach neither the store nor the sync request.
// The operation id doesn't advance, so the writes share one timestamp.
TEST(MapMemoryOnly, WritesStayInMemoryWithOneTimestamp) {
  auto replica = makeAttachedMap(1);
  replica.impl()->close();
  BaseMap& map = *replica.datatype;
  EXPECT_EQ(map.put("a", 1), Datatype::OK);
  EXPECT_EQ(map.put("b", 2), Datatype::OK);
  // This removal has the same timestamp as the put of "a" before it and must still take effect. A
  // received write with an equal timestamp would be ignored, so local writes can't be decided by
  // that rule.
  EXPECT_EQ(map.remove("a"), Datatype::OK);
  EXPECT_EQ(contentsOf(map), (Contents{{"b", 2}}));
  EXPECT_EQ(replica.helper->storeOperationCount(), 0);
  EXPECT_EQ(replica.helper->requireSyncCount(), 0);
  const auto entries = entriesOf(map);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(std::get<1>(entries[0]), std::get<1>(entries[1]));  // the same (next) time
}

// The replica orders string keys by their first bytes where it can; that
// order must be Value's own: embedded zeros, bytes above 0x7f, strings that
// begin one another around the 8- and 16-byte marks, and other kinds.
TEST(MapKeyOrder, KeysIterateInValueOrderAndAreFoundAgain) {
  // Built by length, because a literal with an embedded zero would end at that zero when turned
  // into a string.
  const std::string z(1, '\0');
  const std::vector<Value> keys = {
      "", "a", "a" + z, "a" + z + "b", "ab", "abcdefg", "abcdefgh", "abcdefgh" + z,
      "abcdefghi", "abcdefghijklmnop", "abcdefghijklmnop" + z, "abcdefghijklmnopq",
      "abcdefghijklmnoq", std::string("\x7f"), std::string("\x80"), std::string("\xff\xff"),
      std::string(20, '\xff'), Value(true), Value(-3), Value(7), Value(2.5),
      Value(std::vector<char>{'a'})};
  auto replica = makeAttachedMap(1);
  BaseMap& map = *replica.datatype;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Steps of 7 through 22 keys visit each index once, since 7 and 22 share no factor: 0, 7, 14,
    // 21, 6 and so on. With a key count divisible by 7 some keys would be skipped, and the size
    // check below would fail.
    const Value& key = keys[(i * 7) % keys.size()];  // not in order
    ASSERT_EQ(map.put(key, Value(static_cast<int>(i))), Datatype::OK) << i;
  }
  std::vector<Value> expected = keys;
  // The expected order comes from sorting with Value's comparator, independently of how the
  // replica orders its keys.
  std::sort(expected.begin(), expected.end(), Value::Comparator());
  std::vector<Value> seen;
  map.forEach([&](const Value& key, const Value&) { seen.push_back(key); });
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(Value::compare(seen[i], expected[i]), 0) << i << " " << seen[i].toString();
  }
  // Iterating in the right order doesn't prove that lookup works, so each key is also found,
  // removed and then no longer found.
  for (const Value& key : keys) {
    EXPECT_TRUE(map.containsKey(key)) << key.toString();
    EXPECT_EQ(map.remove(key), Datatype::OK);
    EXPECT_FALSE(map.containsKey(key)) << key.toString();
  }
}

// ---- Reads --------------------------------------------------------------------------------

TEST_F(MapLocal, ReadsAnswerFromLiveKeysAndVersions) {
  ASSERT_EQ(map.putAll({{"a", 1}, {"b", "x"}, {"c", 3.0}}), Datatype::OK);  // version 1
  ASSERT_EQ(map.put("d", true), Datatype::OK);                              // version 2
  ASSERT_EQ(map.remove("b"), Datatype::OK);                                 // version 3
  // A key written by another client, version 4.
  OperationMapPut other(Value("e"), Value(5), at(4, 2));
  // The operation comes from client 2 with its own sequence number 1, so the map takes it as a
  // remote change. That matters for getUpdatedEntries() below.
  other.setOperationId(OperationId(-32768, 4, 2, 1));
  deliver(other, impl);

  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map.getVersion(), 4);
  EXPECT_TRUE(map.containsValue(3.0));
  EXPECT_FALSE(map.containsValue("x"));
  EXPECT_FALSE(map.containsValue(3));  // kinds differ
  // A value no version can have here, to show that a failed lookup leaves the caller's variable
  // alone.
  long long version = -7;
  EXPECT_EQ(map.getWithVersion("missing", version), nullptr);
  EXPECT_EQ(version, -7);
  ASSERT_NE(map.getWithVersion("d", version), nullptr);
  EXPECT_EQ(version, 2);
  EXPECT_EQ(tesslet_test::valueOf(map.get("a")), Value(1));

  EXPECT_FALSE(map.isUpdated("missing", -1));
  EXPECT_TRUE(map.isUpdated("b", 2));  // tombstones count
  EXPECT_FALSE(map.isUpdated("b", 3));
  // The replica's own method returns an int: the entry's status if it changed after the given
  // version, otherwise a code that tells "not updated" from "not found". The map's method above
  // reduces both codes to false.
  EXPECT_EQ(impl.isUpdated("b", 2), static_cast<int>(MapEntryStatus::REMOVED));
  EXPECT_EQ(impl.isUpdated("b", 3), MapImpl::NOT_UPDATED);
  EXPECT_EQ(impl.isUpdated("zz", 0), MapImpl::NOT_FOUND);
  // Versions above 1 are d (2), b (3) and e (4), listed in key order and with the tombstone b.
  // With false the local changes drop out and just the other client's e is left.
  EXPECT_EQ(map.getUpdatedEntries(1, true), (std::vector<Value>{"b", "d", "e"}));
  EXPECT_EQ(map.getUpdatedEntries(1, false), (std::vector<Value>{"e"}));
  // Version 0 lies before the first write, so all five entries count, the tombstone among them.
  EXPECT_EQ(map.getUpdatedEntries(0, true).size(), 5u);

  std::vector<Value> walked;
  map.forEach([&](const Value& key, const Value&) {
    walked.push_back(key);
    EXPECT_TRUE(map.containsKey(key));  // reading from the callback is allowed
  });
  EXPECT_EQ(walked, (std::vector<Value>{"a", "c", "d", "e"}));
}

TEST_F(MapLocal, ForEachWithAnEmptyFunctionThrowsAndReleasesTheLock) {
  map.forEach({});  // nothing live: no call
  ASSERT_EQ(map.put("a", 1), Datatype::OK);
  // The empty function is first called for the live key "a", so the exception leaves forEach() in
  // the middle of the walk.
  EXPECT_THROW(map.forEach({}), std::bad_function_call);
  Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
  // The put runs on another thread because a lock that lets its owner in again would hide the
  // problem from this one. If the lock were still held, join() would not return.
  std::thread other([&] { map.put("b", 2, code); });
  other.join();
  EXPECT_EQ(code, Datatype::OK);
}

// ---- Received writes ------------------------------------------------------------------

using Start = tesslet_test::KeyStart;
enum class Incoming { PUT, REMOVE, VOID_PUT };

struct RemoteCase {
  const char* name;
  Start start;  // live: "k" = 1 put at (5, 2); tombstone: removed at (5, 2)
  Incoming incoming;
  // The timestamp carried by the operation, set apart from its operation id.
  Timestamp t;
  bool liveAfter;
  Value valueAfter;
  bool hasEntryAfter;
  // Compared just when an entry is expected. In the same way valueAfter counts just for a live
  // key.
  Timestamp entryAfter;
  int reported;  // -1: no report
};

void PrintTo(const RemoteCase& c, std::ostream* out) {
  *out << c.name;
}

class MapRemote : public ::testing::TestWithParam<RemoteCase> {};

TEST_P(MapRemote, LastWriterWinsPerKey) {
  const RemoteCase& c = GetParam();
  // Client 3 receives, the starting state is from client 2 and the operation id names client 4, so
  // none of the writes looks like the replica's own.
  auto replica = makeAttachedMap(3);
  MapImpl& impl = *mapImplOf(*replica.datatype);
  tesslet_test::startKey(impl, c.start);

  MapUpdateParam param(replica.datatype);
  std::shared_ptr<Operation> operation;
  switch (c.incoming) {
    case Incoming::PUT:
      operation = std::make_shared<OperationMapPut>(Value("k"), Value(2), c.t);
      break;
    case Incoming::REMOVE:
      operation = std::make_shared<OperationMapRemove>(Value("k"), c.t);
      break;
    case Incoming::VOID_PUT:
      operation = std::make_shared<OperationMapPut>(Value("k"), Value(), c.t);
      break;
  }
  // The id (Lamport 9, client 4) is later than the timestamps in the cases. An older put such as
  // (4, 9) must still lose to (5, 2), which shows that the carried timestamp decides and not the
  // id.
  operation->setOperationId(OperationId(-32768, 9, 4, 1));
  deliver(*operation, impl, &param);
  impl.finalizeParam(&param);

  EXPECT_EQ(impl.containsKey("k"), c.liveAfter);
  if (c.liveAfter) {
    EXPECT_EQ(tesslet_test::valueOf(impl.get("k")), c.valueAfter);
  }
  EXPECT_EQ(impl.getContentSize(), c.liveAfter ? 4u : 0u);
  MapEntry entry{Timestamp::nullTimestamp(), 0, MapEntryStatus::ADDED};
  // Tells a tombstone from no entry at all. Both look the same through containsKey().
  ASSERT_EQ(impl.getEntry("k", entry), c.hasEntryAfter);
  if (c.hasEntryAfter) {
    EXPECT_EQ(entry.timestamp, c.entryAfter);
    EXPECT_EQ(entry.status == MapEntryStatus::REMOVED, !c.liveAfter);
  }
  // A fatal failure inside the helper would just leave the helper, so this wrapper is needed to
  // stop the test as well.
  ASSERT_NO_FATAL_FAILURE(tesslet_test::expectReported(param, c.reported));
  EXPECT_TRUE(param.getExistedBefore().empty());
}

// The numbers of the MapEntryStatus values, for reports and for the status column of an entry row.
// -1 is outside them and means no report.
constexpr int kAdded = 0;
constexpr int kUpdated = 1;
constexpr int kRemoved = 2;
constexpr int kNone = -1;
const Timestamp kNull = Timestamp::nullTimestamp();

// Timestamps compare by Lamport number first and by client second: (5, 3) beats (5, 2), while (4,
// 9) loses to it. Reports follow the live value, so moving a tombstone reports nothing. Removing
// an unknown key leaves no entry, but a void put to one leaves a tombstone.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapRemote,
    ::testing::Values(RemoteCase{"PutNew", Start::ABSENT, Incoming::PUT, at(1, 1), true, 2, true,
                                 at(1, 1), kAdded},
                      RemoteCase{"PutEqualIgnored", Start::LIVE, Incoming::PUT, at(5, 2), true, 1,
                                 true, at(5, 2), kNone},
                      RemoteCase{"PutGreaterClientWins", Start::LIVE, Incoming::PUT, at(5, 3), true,
                                 2, true, at(5, 3), kUpdated},
                      RemoteCase{"PutOlderIgnored", Start::LIVE, Incoming::PUT, at(4, 9), true, 1,
                                 true, at(5, 2), kNone},
                      RemoteCase{"PutOverTombstone", Start::TOMBSTONE, Incoming::PUT, at(6, 1),
                                 true, 2, true, at(6, 1), kAdded},
                      RemoteCase{"PutUnderTombstone", Start::TOMBSTONE, Incoming::PUT, at(5, 1),
                                 false, 0, true, at(5, 2), kNone},
                      RemoteCase{"RemoveNewer", Start::LIVE, Incoming::REMOVE, at(6, 1), false, 0,
                                 true, at(6, 1), kRemoved},
                      RemoteCase{"RemoveOlder", Start::LIVE, Incoming::REMOVE, at(5, 1), true, 1,
                                 true, at(5, 2), kNone},
                      RemoteCase{"RemoveNeverSeen", Start::ABSENT, Incoming::REMOVE, at(6, 1),
                                 false, 0, false, kNull, kNone},
                      // A newer removal moves the tombstone forward, so that a put older
                      // than it is refused here as on the replica that made it.
                      RemoteCase{"RemoveNewerThanTombstone", Start::TOMBSTONE, Incoming::REMOVE,
                                 at(8, 1), false, 0, true, at(8, 1), kNone},
                      RemoteCase{"RemoveOlderThanTombstone", Start::TOMBSTONE, Incoming::REMOVE,
                                 at(4, 1), false, 0, true, at(5, 2), kNone},
                      RemoteCase{"VoidPutRemoves", Start::LIVE, Incoming::VOID_PUT, at(6, 1), false,
                                 0, true, at(6, 1), kRemoved},
                      RemoteCase{"VoidPutLeavesATombstone", Start::ABSENT, Incoming::VOID_PUT,
                                 at(6, 1), false, 0, true, at(6, 1), kNone},
                      RemoteCase{"VoidPutMovesATombstone", Start::TOMBSTONE, Incoming::VOID_PUT,
                                 at(7, 1), false, 0, true, at(7, 1), kNone}),
    [](const ::testing::TestParamInfo<RemoteCase>& info) { return std::string(info.param.name); });

TEST(MapReply, ReportsEachChangedKeyOnceByItsNetEffect) {
  auto replica = makeAttachedMap(1);
  MapImpl& impl = *mapImplOf(*replica.datatype);
  ASSERT_EQ(replica.datatype->putAll({{"again", 1}, {"newer", 1}, {"removed", 1}}),
            Datatype::OK);  // at (1, 1)
  MapUpdateParam param(replica.datatype);
  // Raised before use, so the first received operation gets 2. The ids then match the timestamps
  // (2, 2) to (6, 2) given below, all later than the local write at (1, 1).
  long long lamport = 1;
  auto receive = [&](std::shared_ptr<Operation> operation) {
    ++lamport;
    operation->setOperationId(OperationId(-32768, lamport, 2, static_cast<int>(lamport)));
    // One parameter collects the changes of all five operations, which is what allows them to be
    // merged into net effects.
    deliver(*operation, impl, &param);
  };
  receive(std::make_shared<OperationMapRemove>(Value("again"), at(2, 2)));
  receive(std::make_shared<OperationMapPut>(Value("again"), Value(2), at(3, 2)));
  receive(std::make_shared<OperationMapPut>(Value("fleeting"), Value(2), at(4, 2)));
  receive(
      std::make_shared<OperationMapRemoves>(std::vector<Value>{"fleeting", "removed"}, at(5, 2)));
  receive(std::make_shared<OperationMapPuts>(std::map<Value, Value>{{"newer", 3}, {"fresh", 4}},
                                             at(6, 2)));
  // Must come before the reports are read. "again" was live, removed and put back, so it ends as
  // UPDATED. "fleeting" was added and removed within the reply, so it disappears from the reports.
  impl.finalizeParam(&param);

  using Report = std::pair<Value, MapEntryStatus>;
  EXPECT_EQ(param.getEntries(), (std::vector<Report>{{"again", MapEntryStatus::UPDATED},
                                                     {"fresh", MapEntryStatus::ADDED},
                                                     {"newer", MapEntryStatus::UPDATED},
                                                     {"removed", MapEntryStatus::REMOVED}}));
  EXPECT_TRUE(param.getExistedBefore().empty());
  EXPECT_EQ(contentsOf(*replica.datatype), (Contents{{"again", 2}, {"fresh", 4}, {"newer", 3}}));
}

// A reply unit of another client's operations, applied by the engine.
OperationQueuePack replyOf(DatatypeImpl& impl, const std::vector<std::shared_ptr<Operation>>& ops) {
  OperationQueue queue;
  long long lamport = 0;
  for (const auto& operation : ops) {
    ++lamport;
    // The operations are changed in place. They get Lamport and sequence numbers 1, 2, 3 in the
    // order given, so a caller's timestamps should be written to match, as at(1, 2) for the first.
    operation->setOperationId(OperationId(-32768, lamport, 2, static_cast<int>(lamport)));
    queue.put(operation);
  }
  // The first checkpoint number is the count of operations, 3 for three of them. The second is the
  // replica's current one, so the reply acknowledges no further local writes.
  return OperationQueuePack(impl.getUuid(), impl.getKey(), 5, -32768, queue,
                            CheckPoint(lamport, impl.getCheckPoint().getSequenceNum()),
                            impl.getTypeInfo(), 0);
}

TEST(MapReply, UpdateCallbackReceivesTheReportsOfAReply) {
  auto replica = makeAttachedMap(1);
  tesslet_test::Latch called(1);
  std::vector<std::pair<Value, MapEntryStatus>> reports;
  std::shared_ptr<BaseMap> seen;
  replica.datatype->setUpdateCallback([&](std::shared_ptr<MapUpdateParam> param) {
    // Both results are stored before countDown(), because the test thread reads them once the
    // latch opens.
    reports = param->getEntries();
    seen = param->getDatatype();
    called.countDown();
  });
  OperationQueuePack unit =
      replyOf(*replica.impl(), {std::make_shared<OperationMapPut>(Value("x"), Value(1), at(1, 2)),
                                std::make_shared<OperationMapPut>(Value("y"), Value(2), at(2, 2)),
                                std::make_shared<OperationMapRemove>(Value("x"), at(3, 2))});
  ASSERT_TRUE(replica.impl()->applyPushPullReply(unit));
  ASSERT_TRUE(called.wait());
  // The latch opens while the callback is still running. Waiting for idle makes sure it has
  // returned before the locals it captured by reference go out of scope.
  ASSERT_TRUE(CallbackManager::waitUntilIdle(std::chrono::seconds(10)));
  // "x" was put and removed in the same reply, so just "y" is reported.
  EXPECT_EQ(reports, (std::vector<std::pair<Value, MapEntryStatus>>{{"y", MapEntryStatus::ADDED}}));
  EXPECT_EQ(seen, replica.datatype);
  EXPECT_EQ(contentsOf(*replica.datatype), (Contents{{"y", 2}}));
}

TEST(MapReply, AnUpdateParameterOfAnotherKindIsNotWrittenInto) {
  auto replica = makeAttachedMap(1);
  tesslet_test::Latch called(1);
  // The qualified call goes past the map's own setter, which takes a function of MapUpdateParam.
  // The callback installed here gets a plain UpdateParam with no place for key reports, and the
  // reply must still be applied and the callback called.
  replica.datatype->Datatype::setUpdateCallback(
      new UpdateCallback<UpdateParam<tesslet_test::AnyMap>>(
          [&](std::shared_ptr<UpdateParam<tesslet_test::AnyMap>> param) {
            EXPECT_TRUE(param->getDatatype());
            called.countDown();
          }));
  OperationQueuePack unit =
      replyOf(*replica.impl(), {std::make_shared<OperationMapPut>(Value("x"), Value(1), at(1, 2))});
  ASSERT_TRUE(replica.impl()->applyPushPullReply(unit));
  ASSERT_TRUE(called.wait());
  ASSERT_TRUE(CallbackManager::waitUntilIdle(std::chrono::seconds(10)));
  EXPECT_EQ(contentsOf(*replica.datatype), (Contents{{"x", 1}}));
}

// ---- Concurrent use ----------------------------------------------------------------------

TEST(MapThreads, ConcurrentWritersAndReadersKeepTheInvariants) {
  auto replica = makeAttachedMap(1);
  BaseMap& map = *replica.datatype;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by copy because the loop goes on changing it. map may be a reference, as it
    // outlives the threads, which are joined below.
    threads.emplace_back([&map, t] {
      for (int i = 0; i < 200; ++i) {
        // The threads share 13 keys, k0 to k12, and meet on them at different steps. Since 7 and
        // 13 share no factor, each thread goes through all of the keys.
        const Value key("k" + std::to_string((i * 7 + t) % 13));
        switch (i % 5) {
          case 0:
            map.remove(key);
            break;
          case 1:
            // The length of "shared" is the thread number, 0 to 3, so the content size depends on
            // which thread wrote last and a lost size update would show.
            map.putAll({{key, i}, {"shared", std::string(static_cast<std::size_t>(t), 's')}});
            break;
          case 2:
            map.get(key);
            map.getUpdatedEntries(i, false);
            break;
          default:
            map.put(key, std::to_string(i));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::uint64_t size = 0;
  // Adds up the live values again, to compare with the total that the map kept up to date write by
  // write.
  for (const auto& [key, value] : contentsOf(map)) size += static_cast<std::uint64_t>(value.size());
  EXPECT_EQ(map.getContentSize(), size);
  for (const EntryRow& row : entriesOf(map)) {
    // Each entry is either live or marked as removed, so status and lookup must agree for all
    // keys.
    EXPECT_EQ(std::get<3>(row) == kRemoved, !map.containsKey(std::get<0>(row)));
  }
  // Removing an absent key does nothing, so the number of operations can't be foretold. What must
  // hold is that the queue and the store have seen the same number.
  EXPECT_EQ(replica.impl()->getOperationQueue().size(),
            static_cast<std::size_t>(replica.helper->storeOperationCount()));
}

}  // namespace
}  // namespace tesslet
