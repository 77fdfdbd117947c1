// List snapshots and compaction: the snapshot and node meta bytes, restore
// (lossless, all or nothing, recounting live elements), rebuilding a stored
// list through the factory, damaged and hostile snapshots, compaction by
// epoch, and replicas synchronised through the loopback service with
// attach by history and by snapshot and an epoch rise.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "datatypes/OperationListAdd.h"
#include "datatypes/OperationListAdds.h"
#include "datatypes/OperationListRemove.h"
#include "engine/DatatypeFactory.h"
#include "support/DecoderChecks.h"
#include "support/ListFixture.h"
#include "support/LoopbackService.h"

namespace tesslet {
namespace {

using tesslet_test::bytes;
using tesslet_test::concat;
using tesslet_test::hex;
using tesslet_test::listOf;
using tesslet_test::ListReplica;
using tesslet_test::makeListReplica;
using tesslet_test::stamp;
using tesslet_test::textOf;

// Gives the operation an id in the lowest epoch whose Lamport time and client the caller chooses,
// then runs the copy that transfer() returns, not the object itself. For ListAdds, pass the same
// Lamport and client as in the body's timestamp, since the element keys come from the body. A
// failed ASSERT_TRUE in a helper like this ends the helper, not the test that called it.
void receive(ListImpl& list, const std::shared_ptr<Operation>& op, long long lamport, int client) {
  op->setOperationId(OperationId(SHRT_MIN, lamport, client, 1));
  ASSERT_TRUE(list.execute(tesslet_test::transfer(*op), nullptr));
}

// Replays an insertion from another client. The body's timestamp and the operation id are built
// from the same three numbers, and the timestamp becomes the new element's key, so later calls can
// name the element as HashKey(stamp(lamport, client)). The default anchor is the head, which puts
// the value in front.
void addAt(ListImpl& list, long long lamport, int client, const Value& value,
           const HashKey& anchor = HashKey(), short epoch = SHRT_MIN) {
  auto op = std::make_shared<OperationListAdd>(anchor, value, stamp(lamport, client, epoch));
  op->setOperationId(OperationId(epoch, lamport, client, 1));
  ASSERT_TRUE(list.execute(tesslet_test::transfer(*op), nullptr));
}

// Replays a removal. Its own timestamp is kept as the tombstone's removal time, and compaction
// later compares the epoch of that time, not the epoch in which the element was inserted.
void removeAt(ListImpl& list, long long lamport, int client, const HashKey& target,
              short epoch = SHRT_MIN) {
  auto op = std::make_shared<OperationListRemove>(target, stamp(lamport, client, epoch));
  op->setOperationId(OperationId(epoch, lamport, client, 1));
  ASSERT_TRUE(list.execute(tesslet_test::transfer(*op), nullptr));
}

// Restores into a fresh list and packs again, so a caller can compare bytes to see whether
// anything was lost.
std::vector<char> restored(const std::vector<char>& snapshot) {
  List<Value> copy("copy");
  listOf(copy)->setSnapshot(snapshot, nullptr, true);
  EXPECT_TRUE(listOf(copy)->checkIntegrity());
  return listOf(copy)->doPackSnapshot();
}

// A list with live elements, tombstones, offsets, sets and removals.
std::vector<char> richSnapshot() {
  List<Value> list("rich");
  ListImpl& impl = *listOf(list);
  // Client 50 becomes part of the keys made by the local writes below; the factory test rebuilds
  // the list with the same client number.
  impl.setClientNum(50);
  Datatype::ErrorCode code = Datatype::OK;
  list.pushAll({1, "two", 3.5, true, std::vector<char>{1, 2}}, code);
  // getKeys() covers tombstones as well as live nodes, in chain order. Index 1 is "two", so
  // "remote" lands between "two" and 3.5.
  addAt(impl, 30, 2, "remote", HashKey(impl.getKeys()[1]));
  list.popFront(code);
  // With 1 popped, the live values are two, remote, 3.5, true and the byte array. Position 2 is
  // therefore directly after "remote".
  list.insert(2, 7LL, code);
  // Index 3 counts the tombstone of 1, so it names the 7LL just inserted. The result is seven
  // nodes, of which five are live.
  removeAt(impl, 40, 3, impl.getKeys()[3]);
  return impl.doPackSnapshot();
}

TEST(ListSnapshot, Bytes) {
  List<Value> list("s");
  ListImpl& impl = *listOf(list);
  // An empty list still writes both counts: live elements first, then nodes. The head is not
  // counted as a node.
  EXPECT_EQ(hex(impl.doPackSnapshot()), "00 00");

  addAt(impl, 1, 1, 7);
  EXPECT_EQ(hex(impl.doPackSnapshot()), "01 01 ab 01 d3 80 00 00 00 00 00 00 01 01 02 07");

  // The second element of a multi-insertion, removed at Lamport 9: flags 6
  // (offset, mtime), the key timestamp, Int 1, the removal time, no value.
  List<Value> multi("m");
  ListImpl& m = *listOf(multi);
  // One operation creates both elements. They share the timestamp (3, 2) and differ by offset: "p"
  // has offset 0 and "q" offset 1.
  auto adds =
      std::make_shared<OperationListAdds>(HashKey(), std::list<Value>{"p", "q"}, stamp(3, 2));
  receive(m, adds, 3, 2);
  removeAt(m, 9, 1, HashKey(stamp(3, 2), 1));
  removeAt(m, 10, 1, HashKey(stamp(3, 2)));
  const std::vector<char> snapshot = m.doPackSnapshot();
  // Both nodes are still written although the live count is 0, because a tombstone must keep its
  // key and removal time for later merges.
  EXPECT_EQ(hex(snapshot),
            "00 02 b5 04 d3 80 00 00 00 00 00 00 03 02 d3 80 00 00 00 00 00 00 0a 01 "
            "b6 06 d3 80 00 00 00 00 00 00 03 02 01 d3 80 00 00 00 00 00 00 09 01");
  List<Value> back("b");
  listOf(back)->setSnapshot(snapshot, nullptr, false);
  // Both outputs start with values that differ from the expected ones, so an inspect() that left
  // them alone would fail the checks below.
  Timestamp mtime = Timestamp::nullTimestamp();
  bool alive = true;
  ASSERT_TRUE(listOf(back)->inspect(HashKey(stamp(3, 2), 1), mtime, alive));
  EXPECT_EQ(mtime, stamp(9, 1));
  EXPECT_FALSE(alive);
  EXPECT_EQ(listOf(back)->getNodeCount(), 2u);
  EXPECT_TRUE(listOf(back)->empty());
}

TEST(ListSnapshot, RestoreIsLosslessAndReplacesTheReplica) {
  const std::vector<char> snapshot = richSnapshot();
  // Comparing packed bytes also covers what the text form hides: tombstones, removal times, keys
  // and offsets.
  EXPECT_EQ(restored(snapshot), snapshot);

  List<Value> target("t");
  Datatype::ErrorCode code = Datatype::OK;
  // The target starts with content of its own, which must be gone afterwards; a restore replaces
  // and does not merge.
  target.pushAll({"old", "older"}, code);
  listOf(target)->setSnapshot(snapshot, nullptr, true);
  EXPECT_EQ(textOf(*listOf(target)),
            "two,remote,3.500000,1," + Value(std::vector<char>{1, 2}).toString());
  EXPECT_EQ(target.size(), 5u);
  // The sizes of two, remote, the double, the bool and the byte array add up to 20. The tombstones
  // of 1 and 7LL add nothing.
  EXPECT_EQ(target.getContentSize(), 3 + 6 + 8 + 1 + 2);
  EXPECT_EQ(listOf(target)->getNodeCount(), 7u);
  EXPECT_TRUE(listOf(target)->checkIntegrity());
  // Positions work over the restored chain.
  EXPECT_EQ(target.get(4), Value(std::vector<char>{1, 2}));
  // Position 5 equals the size, so this appends. It would fail if the restored tail or live count
  // were wrong.
  target.insert(5, "end", code);
  EXPECT_EQ(target.back(), Value("end"));
}

TEST(ListSnapshot, StoredListIsRebuiltThroughTheFactory) {
  const std::vector<char> snapshot = richSnapshot();
  const TypeInfo typeInfo(static_cast<std::int8_t>(9));
  // The client number matches the one used in richSnapshot(), and Lamport 60 lies above the 30 and
  // 40 of its remote operations.
  std::shared_ptr<Datatype> rebuilt = DatatypeFactory::getInstance().createDatatype(
      3, 50, "stored", UUID(4, 4), DatatypeType::LIST, typeInfo, ExtendedState::ATTACHED,
      OperationId(SHRT_MIN, 60, 50, 9), CheckPoint(60, 9), snapshot, {});
  ASSERT_TRUE(std::dynamic_pointer_cast<List<Value>>(rebuilt));
  EXPECT_EQ(rebuilt->getImpl()->doPackSnapshot(), snapshot);
  EXPECT_EQ(rebuilt->getImpl()->getTypeAsString(), "List<Value>");
}

TEST(ListSnapshot, LiveCountIsTakenFromTheNodes) {
  List<Value> one("one");
  addAt(*listOf(one), 1, 1, 7);
  std::vector<char> bytes = listOf(one)->doPackSnapshot();
  bytes[0] = 0x05;  // claims five live elements
  List<Value> copy("copy");
  listOf(copy)->setSnapshot(bytes, nullptr, true);
  // The size comes from counting live nodes during the restore. If the claimed five were believed,
  // positions 1 to 4 would pass the range test with no node behind them.
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_TRUE(copy.get(1).isNull());  // never past the tail
  EXPECT_TRUE(listOf(copy)->checkIntegrity());
  bytes[0] = 0x01;
  // Packing writes the recounted number, so the false count does not travel on to the next
  // replica.
  EXPECT_EQ(listOf(copy)->doPackSnapshot(), bytes);
}

TEST(ListSnapshot, DamagedAndHostileSnapshotsAreRefusedWithoutAChange) {
  const std::vector<char> rich = richSnapshot();
  List<Value> probe("probe");
  ListImpl& impl = *listOf(probe);
  Datatype::ErrorCode code = Datatype::OK;
  probe.pushAll({"keep", "me"}, code);
  const std::vector<char> before = impl.doPackSnapshot();
  // The callback has two permitted outcomes for each damaged input: an exception with the old
  // content intact, or acceptance that leaves a consistent list.
  tesslet_test::expectDamageRefusedCleanly(rich, [&](const std::vector<char>& damaged) {
    try {
      impl.setSnapshot(damaged, nullptr, true);
    } catch (...) {
      EXPECT_EQ(impl.doPackSnapshot(), before);
      // Rethrown so that the helper sees the refusal; swallowing it here would make the input look
      // accepted.
      throw;
    }
    EXPECT_TRUE(impl.checkIntegrity());
    // Some damage still decodes, for example a changed value byte. Putting the old content back
    // gives the next input the same starting point.
    impl.setSnapshot(before, nullptr, true);
  });

  // One well-formed node is split into meta and value, so that each case below can repeat,
  // lengthen or replace one part while the rest stays valid.
  const std::vector<char> node = bytes({0xab, 0x01, 0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0x01, 0x01});
  const std::vector<char> value = bytes({0x02, 0x07});
  struct Case {
    const char* name;
    std::vector<char> snapshot;
  };
  const Case refused[] = {
      {"DuplicateKey",
       concat(concat(concat(bytes({0x02, 0x02}), node), concat(value, node)), value)},
      {"TheHeadsKey",
       concat(bytes({0x01, 0x01, 0xaf, 0x01, 0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0, 0xd2, 0x80, 0, 0, 0}),
              value)},
      {"BytesAfterTheLastNode", concat(concat(bytes({0x01, 0x01}), node), concat(value, value))},
      {"CountBeyondTheBytes",
       concat(concat(bytes({0x01, 0xce, 0x7f, 0xff, 0xff, 0xff}), node), value)},
      {"MetaWithTrailingBytes",
       concat(bytes({0x01, 0x01, 0xac, 0x01, 0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0x00}),
              value)},
  };
  for (const Case& c : refused) {
    // A restore that filled the live list while reading would pass the first check and fail the
    // second, because several cases break after a good node has been read.
    EXPECT_ANY_THROW(impl.setSnapshot(c.snapshot, nullptr, true)) << c.name;
    EXPECT_EQ(impl.doPackSnapshot(), before) << c.name;
  }
  // A node count of zero or below is an empty list.
  impl.setSnapshot(bytes({0x00, 0xff}), nullptr, true);
  // Unlike the refused cases this input is accepted, so "keep" and "me" have been replaced by
  // nothing.
  EXPECT_TRUE(probe.empty());
  EXPECT_TRUE(impl.checkIntegrity());
}

TEST(ListSnapshot, CompactionFreesTombstonesUpToTheEpoch) {
  List<Value> list("c");
  ListImpl& impl = *listOf(list);
  const short first = SHRT_MIN;
  const short second = SHRT_MIN + 1;
  // The four insertions form a chain, each anchored at the one before, so freeing a tombstone also
  // removes the anchor of a live element.
  addAt(impl, 1, 1, "old-tomb");
  addAt(impl, 2, 1, "live", HashKey(stamp(1, 1)));
  addAt(impl, 3, 1, "new-tomb", HashKey(stamp(2, 1)));
  addAt(impl, 4, 1, "late", HashKey(stamp(3, 1)));
  removeAt(impl, 5, 2, HashKey(stamp(1, 1)), first);
  // The epoch is compared before the Lamport time: a removal at Lamport 1 of the second epoch is
  // newer than the insertion at Lamport 3 of the first.
  removeAt(impl, 1, 2, HashKey(stamp(3, 1)), second);
  const std::int64_t content = impl.getContentSize();

  // Frees tombstones whose removal epoch is at most the given one. "old-tomb" goes; "new-tomb" was
  // inserted in the first epoch but removed in the second, so it stays.
  impl.performCompaction(first, nullptr);
  EXPECT_EQ(impl.getKeys(), (std::vector<HashKey>{HashKey(stamp(2, 1)), HashKey(stamp(3, 1)),
                                                  HashKey(stamp(4, 1))}));
  // The index holds the head besides the three remaining nodes.
  EXPECT_EQ(impl.getIndexSize(), 4u);
  EXPECT_EQ(textOf(impl), "live,late");
  EXPECT_EQ(impl.getContentSize(), content);
  EXPECT_TRUE(impl.checkIntegrity());
  EXPECT_EQ(restored(impl.doPackSnapshot()), impl.doPackSnapshot());

  // An insertion anchored at a freed tombstone is dropped, not misplaced.
  EXPECT_FALSE(impl.addRemote(HashKey(stamp(1, 1)), stamp(9, 3), "lost"));
  // Now "new-tomb" goes too. "late" was anchored at it but keeps its place, as the order lives in
  // the chain.
  impl.performCompaction(second, nullptr);
  EXPECT_EQ(impl.getNodeCount(), 2u);
  EXPECT_EQ(list.get(1), Value("late"));
  EXPECT_TRUE(impl.checkIntegrity());
}

TEST(ListSnapshot, ReplicasSyncThroughTheServiceAndCompactOnEpochRise) {
  tesslet_test::LoopbackService service;
  ListReplica a = makeListReplica(1, "shared");
  ListReplica b = makeListReplica(2, "shared");
  ListReplica c = makeListReplica(3, "shared");
  // Undo the ready-to-write state that the fixture sets up, so that create() and attach() start
  // from the beginning.
  for (ListReplica* r : {&a, &b, &c}) r->impl()->setState(ExtendedState::UNDEFINED);
  Datatype::ErrorCode code = Datatype::OK;
  ASSERT_TRUE(a.list().create(Permission::READ_WRITE));
  a.list().pushAll({"a1", "a2", "a3"}, code);
  // Leaves a tombstone for a1, which both ways of attaching have to cope with.
  a.list().popFront(code);
  ASSERT_TRUE(service.sync(*a.impl()).value_or(false));
  ASSERT_TRUE(b.list().attach());
  ASSERT_TRUE(service.sync(*b.impl()).value_or(false));
  // Switched on between the two attaches, so b is built by replaying operations and c from a
  // snapshot.
  service.setSnapshotReplies(true);
  ASSERT_TRUE(c.list().attach());
  ASSERT_TRUE(service.sync(*c.impl()).value_or(false));
  for (ListReplica* r : {&a, &b, &c}) {
    ASSERT_EQ(r->list().getState(), DatatypeState::ATTACHED);
    EXPECT_EQ(textOf(*r->impl()), "a2,a3");
  }

  // From here each replica writes without having seen the others' changes.
  a.list().pushFront("x", code);
  b.list().insert(1, "y", code);
  c.list().popBack(code);
  c.list().pushBack("z", code);
  // One round is not enough: a syncs before b and c have sent anything, so it receives their
  // changes in the second round.
  for (int round = 0; round < 2; ++round) {
    for (ListReplica* r : {&a, &b, &c}) service.sync(*r->impl());
  }
  const std::string expected = textOf(*a.impl());
  // y and z both follow a2; z was made after c's own removal, so it is the
  // newer one and comes first.
  EXPECT_EQ(expected, "x,a2,z,y");
  for (ListReplica* r : {&b, &c}) EXPECT_EQ(textOf(*r->impl()), expected);

  // The epoch rises by five: tombstones of the first epoch are freed.
  service.setEpoch("shared", SHRT_MIN + 5);
  a.list().pushBack("w", code);
  for (int round = 0; round < 2; ++round) {
    for (ListReplica* r : {&a, &b, &c}) service.sync(*r->impl());
  }
  for (ListReplica* r : {&a, &b, &c}) {
    EXPECT_EQ(textOf(*r->impl()), "x,a2,z,y,w");
    // Five nodes for five live values means the tombstones of a1 and a3 are gone on every replica.
    EXPECT_EQ(r->impl()->getNodeCount(), 5u) << r->impl()->getClientNum();
    EXPECT_TRUE(r->impl()->checkIntegrity());
  }
}

}  // namespace
}  // namespace tesslet
