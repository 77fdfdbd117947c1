// List, received side: where concurrent insertions at one anchor land (in
// every arrival order), removals and their tombstone times, element sets,
// and operations from the network that name elements the replica does not
// hold (ignored, chain intact).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "datatypes/OperationListAdd.h"
#include "datatypes/OperationListAdds.h"
#include "datatypes/OperationListRemove.h"
#include "datatypes/OperationListRemoves.h"
#include "datatypes/OperationListSet.h"
#include "support/ListFixture.h"

namespace tesslet {
namespace {

using tesslet_test::ListReplica;
using tesslet_test::makeListReplica;
using tesslet_test::stamp;
using tesslet_test::textOf;
using tesslet_test::transfer;

// An operation as client `client` would send it: its id carries the body's
// timestamp.
template <typename Op, typename... Args>
std::shared_ptr<Operation> from(int client, long long lamport, Args&&... args) {
  auto op = std::make_shared<Op>(std::forward<Args>(args)...);
  op->setOperationId(OperationId(SHRT_MIN, lamport, client, static_cast<int>(lamport)));
  op->setDatatypeState(ExtendedState::ATTACHED);
  return transfer(*op);
}

std::shared_ptr<Operation> add(int client, long long lamport, const Value& value,
                               const HashKey& anchor = HashKey()) {
  return from<OperationListAdd>(client, lamport, anchor, value, stamp(lamport, client));
}

std::shared_ptr<Operation> adds(int client, long long lamport, std::list<Value> values,
                                const HashKey& anchor = HashKey()) {
  return from<OperationListAdds>(client, lamport, anchor, std::move(values),
                                 stamp(lamport, client));
}

std::shared_ptr<Operation> remove(int client, long long lamport, const HashKey& target) {
  return from<OperationListRemove>(client, lamport, target, stamp(lamport, client));
}

std::shared_ptr<Operation> set(int client, long long lamport, const HashKey& target,
                               const Value& value) {
  return from<OperationListSet>(client, lamport, target, value, stamp(lamport, client));
}

HashKey key(long long lamport, int client, int offset = 0) {
  return HashKey(stamp(lamport, client), offset);
}

struct ConcurrentCase {
  const char* name;
  std::vector<std::shared_ptr<Operation>> before;  // applied first, in order
  std::vector<std::shared_ptr<Operation>> racing;  // applied in every order
  const char* expected;
};

void PrintTo(const ConcurrentCase& c, std::ostream* out) {
  *out << c.name;
}

class ListConcurrentInsert : public ::testing::TestWithParam<ConcurrentCase> {};

TEST_P(ListConcurrentInsert, EveryArrivalOrderGivesOneOrder) {
  const ConcurrentCase& c = GetParam();
  std::vector<std::size_t> order(c.racing.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<char> first;
  do {
    ListReplica r = makeListReplica(99);
    for (const auto& op : c.before) ASSERT_TRUE(r.impl()->execute(transfer(*op), nullptr));
    for (std::size_t i : order) ASSERT_TRUE(r.impl()->execute(transfer(*c.racing[i]), nullptr));
    EXPECT_EQ(textOf(*r.impl()), c.expected);
    EXPECT_TRUE(r.impl()->checkIntegrity());
    const std::vector<char> bytes = r.impl()->doPackSnapshot();
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first);  // tombstones and keys in the same places too
  } while (std::next_permutation(order.begin(), order.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListConcurrentInsert,
    ::testing::Values(
        // Two clients with empty lists each push to the front at Lamport 5.
        ConcurrentCase{"SameLamportLargerClientFirst", {}, {add(1, 5, "x"), add(2, 5, "y")}, "y,x"},
        ConcurrentCase{
            "ThreeClientsAtTheHead", {}, {add(1, 3, "a"), add(3, 3, "c"), add(2, 3, "b")}, "c,b,a"},
        // [a] with a at Lamport 1; insertions after a at Lamport 7 and 4.
        ConcurrentCase{"NewerFirstAfterOneAnchor",
                       {add(1, 1, "a")},
                       {add(2, 7, "L7", key(1, 1)), add(3, 4, "L4", key(1, 1))},
                       "a,L7,L4"},
        // A multi-insertion at the head behind an element with a larger
        // timestamp stays together after it.
        ConcurrentCase{"MultiInsertionStaysTogether",
                       {add(1, 9, "e")},
                       {adds(2, 5, {"p", "q", "r"})},
                       "e,p,q,r"},
        ConcurrentCase{"InsertionsIntoAMultiInsertion",
                       {adds(1, 2, {"p", "q"})},
                       {add(2, 6, "x", key(2, 1)), add(3, 6, "y", key(2, 1, 1)),
                        adds(2, 4, {"z", "w"}, key(2, 1))},
                       "p,x,z,w,q,y"},
        // Tombstones are skipped like live nodes when they are newer.
        ConcurrentCase{"PastANewerTombstone",
                       {add(1, 1, "a"), add(2, 5, "t", key(1, 1)), remove(2, 6, key(5, 2))},
                       {add(3, 3, "n", key(1, 1)), add(1, 8, "m", key(1, 1))},
                       "a,m,n"}),
    [](const ::testing::TestParamInfo<ConcurrentCase>& info) { return info.param.name; });

TEST(ListRemote, TwoClientsPushingToTheFrontConverge) {
  ListReplica one = makeListReplica(1);
  ListReplica two = makeListReplica(2);
  Datatype::ErrorCode code = Datatype::OK;
  one.list().pushFront("x", code);
  two.list().pushFront("y", code);
  const auto fromOne = one.impl()->getOperationQueue().asListAfterSequenceNum(INT_MIN);
  const auto fromTwo = two.impl()->getOperationQueue().asListAfterSequenceNum(INT_MIN);
  ASSERT_EQ(fromOne.size(), 1u);
  ASSERT_EQ(fromTwo.size(), 1u);
  EXPECT_TRUE(one.impl()->execute(transfer(*fromTwo.front()), nullptr));
  EXPECT_TRUE(two.impl()->execute(transfer(*fromOne.front()), nullptr));
  EXPECT_EQ(textOf(*one.impl()), "y,x");
  EXPECT_EQ(textOf(*two.impl()), "y,x");
  // The next local write is newer than everything seen and lands exactly
  // where its author put it.
  one.list().insert(1, "z", code);
  const auto next = one.impl()->getOperationQueue().asListAfterSequenceNum(INT_MIN).back();
  EXPECT_TRUE(two.impl()->execute(transfer(*next), nullptr));
  EXPECT_EQ(textOf(*two.impl()), "y,z,x");
}

TEST(ListRemote, RemovalTimesAndSets) {
  ListReplica r = makeListReplica(99);
  ListImpl& list = *r.impl();
  for (const auto& op : {add(1, 1, "a"), add(1, 2, "bb", key(1, 1)), add(1, 3, "c", key(2, 1))}) {
    list.execute(op, nullptr);
  }
  struct Step {
    std::shared_ptr<Operation> op;
    const char* values;
    HashKey target;
    Timestamp mtime;
    bool alive;
    long long content;
  };
  const Step steps[] = {
      {set(2, 4, key(2, 1), "BBBB"), "a,BBBB,c", key(2, 1), stamp(4, 2), true, 6},
      {set(3, 3, key(2, 1), "old"), "a,BBBB,c", key(2, 1), stamp(4, 2), true, 6},  // older
      // A removal wins over a newer set; a tombstone keeps the latest removal time.
      {remove(2, 3, key(2, 1)), "a,c", key(2, 1), stamp(3, 2), false, 2},
      {remove(3, 9, key(2, 1)), "a,c", key(2, 1), stamp(9, 3), false, 2},
      {remove(2, 5, key(2, 1)), "a,c", key(2, 1), stamp(9, 3), false, 2},
      {set(2, 10, key(2, 1), "back"), "a,c", key(2, 1), stamp(9, 3), false, 2},
      {set(2, 11, key(1, 1), 42), "42,c", key(1, 1), stamp(11, 2), true, 5},
  };
  for (const Step& step : steps) {
    list.execute(transfer(*step.op), nullptr);
    EXPECT_EQ(textOf(list), step.values) << step.op->toString();
    Timestamp mtime = Timestamp::nullTimestamp();
    bool alive = false;
    ASSERT_TRUE(list.inspect(step.target, mtime, alive));
    EXPECT_EQ(mtime, step.mtime) << step.op->toString();
    EXPECT_EQ(alive, step.alive);
    EXPECT_EQ(list.getContentSize(), step.content);
    EXPECT_TRUE(list.checkIntegrity());
  }
  const auto removes = from<OperationListRemoves>(
      4, 20, std::list<HashKey>{key(1, 1), key(2, 1), key(1, 1), key(3, 1)}, stamp(20, 4));
  EXPECT_TRUE(list.execute(removes, nullptr));
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.getContentSize(), 0);
}

TEST(ListRemote, UnknownElementsAndDuplicatesChangeNothing) {
  const std::vector<std::shared_ptr<Operation>> ignored = {
      add(2, 5, "x", key(4, 4)),             // anchor never seen
      adds(2, 6, {"x", "y"}, key(1, 1, 1)),  // offset not in the index
      remove(2, 7, key(8, 8)),               // target never seen
      remove(2, 8, HashKey()),               // the head is not an element
      set(2, 9, HashKey(), "h"),             // nor can it be set
      set(2, 10, key(1, 1, 1), "s"),         // absent; larger keys present
      from<OperationListRemoves>(2, 11, std::list<HashKey>{key(9, 9), HashKey()}, stamp(11, 2)),
      add(1, 1, "again"),                // the same insertion twice
      adds(1, 2, {"again"}, key(1, 1)),  // a multi-insertion whose time is taken
  };
  ListReplica r = makeListReplica(99);
  ListImpl& list = *r.impl();
  list.execute(add(1, 1, "a"), nullptr);
  list.execute(add(1, 2, "b", key(1, 1)), nullptr);
  list.execute(add(5, 3, "c", key(2, 1)), nullptr);
  for (std::size_t i = 0; i < ignored.size(); ++i) {
    const std::vector<char> before = list.doPackSnapshot();
    const std::size_t index = list.getIndexSize();
    EXPECT_FALSE(ignored[i]->apply(&list, nullptr)) << i;
    EXPECT_EQ(list.doPackSnapshot(), before) << i;
    EXPECT_EQ(list.getIndexSize(), index) << i;
    EXPECT_TRUE(list.checkIntegrity()) << i;
  }
  // A key whose timestamp differs only by client number is a different
  // element and is inserted normally.
  EXPECT_TRUE(add(3, 1, "dup")->apply(&list, nullptr));
  EXPECT_EQ(textOf(list), "dup,a,b,c");
}

// Compaction may free the first element of a multi-insertion while later
// ones live on: the run's timestamp stays taken, so a repeated delivery of
// that insertion is still a duplicate, after a snapshot restore as well.
TEST(ListRemote, ARunWhoseFirstElementWasFreedKeepsItsTimestamp) {
  ListReplica r = makeListReplica(99);
  ListImpl& list = *r.impl();
  ASSERT_TRUE(list.execute(adds(1, 1, {"a", "b", "c"}), nullptr));
  ASSERT_TRUE(list.execute(remove(1, 2, key(1, 1)), nullptr));
  list.performCompaction(SHRT_MIN, nullptr);
  ASSERT_EQ(list.getNodeCount(), 2u);
  ListReplica restored = makeListReplica(98);
  restored.impl()->setSnapshot(list.doPackSnapshot(), nullptr, false);
  for (ListImpl* replica : {&list, restored.impl()}) {
    EXPECT_FALSE(adds(1, 1, {"again"})->apply(replica, nullptr));
    EXPECT_FALSE(add(1, 1, "again")->apply(replica, nullptr));
    EXPECT_EQ(textOf(*replica), "b,c");
    EXPECT_TRUE(replica->checkIntegrity());
    EXPECT_TRUE(add(1, 3, "d", key(1, 1, 2))->apply(replica, nullptr));
    EXPECT_EQ(textOf(*replica), "b,c,d");
  }
}

}  // namespace
}  // namespace tesslet
