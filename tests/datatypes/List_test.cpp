// List, local side: every write method with its stored operation and its
// effect, refusals that leave the replica unchanged, the size limit, reads
// over tombstones, memory-only use (no helper), log lines, the text form,
// the typed lists in the factory, and concurrent writers and readers.
#include <tesslet/Config.h>
#include <tesslet/JsonElement.h>
#include <tesslet/List.h>
#include <tesslet/Time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "datatypes/OperationListAdd.h"
#include "datatypes/OperationListAdds.h"
#include "datatypes/OperationListRemove.h"
#include "datatypes/OperationListRemoves.h"
#include "engine/DatatypeFactory.h"
#include "support/ListFixture.h"
#include "support/LogCapture.h"

namespace tesslet {
namespace {

using tesslet_test::listOf;
using tesslet_test::ListReplica;
using tesslet_test::makeListReplica;
using tesslet_test::textOf;

using Write = std::function<Value(BaseList&, Datatype::ErrorCode&)>;

// One row of the write table: how to prepare the list, the write to run, and everything expected
// afterwards. An empty stored vector states that the write must not store an operation.
struct WriteCase {
  const char* name;
  std::list<Value> start;  // pushed (one stored ListAdds) before the write
  int popFirst;            // then this many popFront, so the list has tombstones
  Write write;
  Datatype::ErrorCode code;  // the code afterwards; starts at DATATYPE_SIZE_EXCEEDED
  const char* after;         // live values afterwards
  std::vector<int> stored;   // type numbers of the operations the write stored
  // The text of a null Value. Writes without a result return Value(), and so does a pop that finds
  // nothing, so both share this default.
  const char* result = "(void)";
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WriteCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const WriteCase& c, std::ostream* out) {
  *out << c.name;
}

// These factories give every list method the one signature Write, so that the tables below can mix
// them. Arguments are captured by value because the lambda outlives the call that made it.
Write insertAt(int index) {
  return [index](BaseList& l, Datatype::ErrorCode& code) {
    l.insert(index, "v", code);
    return Value();
  };
}
Write pushFront() {
  return [](BaseList& l, Datatype::ErrorCode& code) {
    l.pushFront("v", code);
    return Value();
  };
}
Write pushBack() {
  return [](BaseList& l, Datatype::ErrorCode& code) {
    l.pushBack("v", code);
    return Value();
  };
}
Write pushAll(std::list<Value> values) {
  return [values](BaseList& l, Datatype::ErrorCode& code) {
    l.pushAll(values, code);
    return Value();
  };
}
// Pops return the removed value itself, which lets the table check it through the result column.
Write popFront() {
  return [](BaseList& l, Datatype::ErrorCode& code) { return l.popFront(code); };
}
Write popBack() {
  return [](BaseList& l, Datatype::ErrorCode& code) { return l.popBack(code); };
}
Write popAll(std::list<Value> values) {
  return [values](BaseList& l, Datatype::ErrorCode& code) {
    l.popAll(values, code);
    return Value();
  };
}
Write clear() {
  return [](BaseList& l, Datatype::ErrorCode& code) {
    l.clear(code);
    return Value();
  };
}

constexpr auto OK = Datatype::OK;
// A start value that none of the table's small lists can produce. Finding it afterwards shows that
// the write returned without assigning a code, as a pop on an empty list does.
constexpr auto UNTOUCHED = Datatype::DATATYPE_SIZE_EXCEEDED;

class ListWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ListWrite, StoresOneOperationAndChangesTheReplica) {
  const WriteCase& c = GetParam();
  ListReplica r = makeListReplica(1);
  Datatype::ErrorCode code = OK;
  // An empty start is skipped because pushAll stores an operation even for no values.
  if (!c.start.empty()) r.list().pushAll(c.start, code);
  for (int i = 0; i < c.popFirst; ++i) r.list().popFront(code);
  ASSERT_EQ(code, OK);
  // Counted after the preparation, so that the comparison below sees just the operations stored by
  // the write under test.
  const std::size_t before = r.replica.helper->storedOperations().size();

  code = UNTOUCHED;
  const Value result = c.write(r.list(), code);
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(textOf(*r.impl()), c.after);
  EXPECT_EQ(result.toString(), c.result);
  std::vector<int> stored;
  const OperationList all = r.replica.helper->storedOperations();
  // Skips the preparation's operations; std::next takes a signed distance, hence the cast.
  for (auto it = std::next(all.begin(), static_cast<long>(before)); it != all.end(); ++it) {
    stored.push_back((*it)->getTypeNum());
  }
  EXPECT_EQ(stored, c.stored);
  EXPECT_TRUE(r.impl()->checkIntegrity());
}

// Type 51 is a single insertion, 54 a pushAll, 52 a single removal and 55 a removal of several
// elements. Valid insert positions run from 0 to the live size, so 2 is accepted for two elements
// and refused for one. In PopAllByKindAndValue, 3LL removes just the 64-bit element: the int 3 and
// the string "3" remain and both print as 3.
INSTANTIATE_TEST_SUITE_P(
    Methods, ListWrite,
    ::testing::Values(
        WriteCase{"InsertAtZeroOnEmpty", {}, 0, insertAt(0), OK, "v", {51}},
        WriteCase{"InsertAtSizeAppends", {"a", "b"}, 0, insertAt(2), OK, "a,b,v", {51}},
        WriteCase{"InsertInTheMiddle", {"a", "b"}, 0, insertAt(1), OK, "a,v,b", {51}},
        WriteCase{"InsertPastTombstones", {"a", "b", "c"}, 1, insertAt(1), OK, "b,v,c", {51}},
        WriteCase{"InsertBeforeZero", {"a"}, 0, insertAt(-1), Datatype::INVALID_ARGUMENT, "a", {}},
        WriteCase{"InsertPastSize", {"a"}, 0, insertAt(2), Datatype::INVALID_ARGUMENT, "a", {}},
        WriteCase{"PushFront", {"a", "b"}, 0, pushFront(), OK, "v,a,b", {51}},
        WriteCase{"PushBack", {"a", "b"}, 0, pushBack(), OK, "a,b,v", {51}},
        WriteCase{"PushBackAfterTombstones", {"a", "b"}, 2, pushBack(), OK, "v", {51}},
        WriteCase{"PushAll", {"a"}, 0, pushAll({"x", "y"}), OK, "a,x,y", {54}},
        WriteCase{"PushAllNothingStillStores", {"a"}, 0, pushAll({}), OK, "a", {54}},
        WriteCase{"PopFront", {"a", "b"}, 0, popFront(), OK, "b", {52}, "a"},
        WriteCase{"PopBack", {"a", "b"}, 0, popBack(), OK, "a", {52}, "b"},
        WriteCase{"PopFrontSkipsTombstones", {"a", "b", "c"}, 1, popFront(), OK, "c", {52}, "b"},
        WriteCase{"PopFrontEmpty", {}, 0, popFront(), UNTOUCHED, "", {}},
        WriteCase{"PopBackOnlyTombstones", {"a"}, 1, popBack(), UNTOUCHED, "", {}},
        WriteCase{"PopAllEveryOccurrence", {3, 1, 3}, 0, popAll({Value(3)}), OK, "1", {55}},
        WriteCase{"PopAllByKindAndValue",
                  {3, 3LL, "3"},
                  0,
                  popAll({Value(3LL), Value(9)}),
                  OK,
                  "3,3",
                  {55}},
        WriteCase{"PopAllNoMatch", {"a"}, 0, popAll({"z"}), UNTOUCHED, "a", {}},
        WriteCase{"Clear", {"a", "b"}, 0, clear(), OK, "", {55}},
        WriteCase{"ClearOnlyTombstones", {"a", "b"}, 2, clear(), UNTOUCHED, "", {}}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST(List, StoredOperationsCarryAnchorsKeysAndTheirOwnTimestamp) {
  ListReplica r = makeListReplica(4);
  Datatype::ErrorCode code = OK;
  r.list().pushBack("a", code);
  r.list().pushBack("b", code);
  // Removes both elements in one operation, leaving a list with nodes but no live element for the
  // pushAll that follows.
  r.list().popAll({"a", "b"}, code);
  r.list().pushAll({"c", "d"}, code);
  const OperationList stored = r.replica.helper->storedOperations();
  // The casts below are unchecked and rely on the order of the four writes, so a missing or
  // additional operation has to stop the test here.
  ASSERT_EQ(stored.size(), 4u);
  auto it = stored.begin();
  auto first = std::static_pointer_cast<OperationListAdd>(*it++);
  auto second = std::static_pointer_cast<OperationListAdd>(*it++);
  auto removes = std::static_pointer_cast<OperationListRemoves>(*it++);
  auto adds = std::static_pointer_cast<OperationListAdds>(*it++);
  // Each body's timestamp is the operation's own id.
  EXPECT_EQ(first->getTimestamp(), first->getOperationId().toTimestamp());
  EXPECT_EQ(second->getTimestamp(), second->getOperationId().toTimestamp());
  EXPECT_EQ(removes->getTimestamp(), removes->getOperationId().toTimestamp());
  EXPECT_EQ(adds->getTimestamp(), adds->getOperationId().toTimestamp());
  EXPECT_EQ(first->getKey(), HashKey());  // anchored at the head
  // The anchor is the key of the element to the left, and that key is the timestamp of the
  // operation that inserted it.
  EXPECT_EQ(second->getKey(), HashKey(first->getTimestamp()));
  // The removal carries the target keys in list order, not the values, so another replica removes
  // exactly these elements even if equal values exist there.
  EXPECT_EQ(removes->getKeys(),
            (std::list<HashKey>{HashKey(first->getTimestamp()), HashKey(second->getTimestamp())}));
  EXPECT_EQ(removes->doSize(), 44u);
  // Anchored at the head: the last live element is gone, tombstones are
  // passed over.
  EXPECT_EQ(adds->getKey(), HashKey());
  // Anchoring at the head puts c and d in front of the two tombstones. d shares the timestamp of c
  // and is told apart by offset 1.
  EXPECT_EQ(
      r.impl()->getKeys(),
      (std::vector<HashKey>{HashKey(adds->getTimestamp()), HashKey(adds->getTimestamp(), 1),
                            HashKey(first->getTimestamp()), HashKey(second->getTimestamp())}));
}

// The three points at which a write can be turned down here: the state of the datatype, the user's
// permission, and storing the operation.
enum class Refusal { UNDEFINED_STATE, NO_PERMISSION, STORE_FAILS };

struct RefusalCase {
  const char* name;
  Refusal refusal;
  Datatype::ErrorCode code;
};

class ListRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ListRefusal, EveryWriteLeavesTheReplicaAndIdAsTheyWere) {
  const RefusalCase& c = GetParam();
  // Each of these would succeed on the list a, b: position 1 is in range and the values to pop
  // exist. A refusal can therefore come just from the condition set below.
  const std::vector<Write> writes = {insertAt(1), pushFront(), pushBack(),         pushAll({"x"}),
                                     popFront(),  popBack(),   popAll({"a", "b"}), clear()};
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // A new replica for each write, so that one write which wrongly gets through cannot disturb
    // the next.
    ListReplica r = makeListReplica(2);
    Datatype::ErrorCode code = OK;
    r.list().pushAll({"a", "b"}, code);
    ASSERT_EQ(code, OK);
    const std::vector<char> before = r.impl()->doPackSnapshot();
    const OperationId id = r.impl()->getOpId();
    // Set after the preparation, because the pushAll above has to succeed first.
    switch (c.refusal) {
      case Refusal::UNDEFINED_STATE:
        r.impl()->setState(ExtendedState::UNDEFINED);
        break;
      case Refusal::NO_PERMISSION:
        // The write is now made in the name of another user.
        r.replica.helper->setUser(UUID(9, 9));
        break;
      case Refusal::STORE_FAILS:
        r.replica.helper->failStoreOperation(true);
        break;
    }
    const Value result = writes[i](r.list(), code);
    EXPECT_EQ(code, c.code) << "write " << i;
    // A refused pop must not hand out the element it failed to remove.
    EXPECT_TRUE(result.isNull()) << "write " << i;
    EXPECT_EQ(r.impl()->doPackSnapshot(), before) << "write " << i;
    // The id must be back at its old value even when storing fails; otherwise the next write would
    // leave a gap in the sequence.
    EXPECT_EQ(r.impl()->getOpId(), id) << "write " << i;
    // The single entry is the pushAll of the preparation.
    EXPECT_EQ(r.impl()->getOperationQueue().size(), 1u) << "write " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ListRefusal,
    ::testing::Values(
        RefusalCase{"NotApplicable", Refusal::UNDEFINED_STATE, Datatype::NOT_APPLICABLE},
        RefusalCase{"NoPermission", Refusal::NO_PERMISSION, Datatype::NO_WRITE_PERMISSION},
        RefusalCase{"StoreFails", Refusal::STORE_FAILS, Datatype::DATABASE_ERROR}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The limit is static and shared by all tests in the process. TearDown also runs after a failed
// assertion, so the old limit returns in either case.
class ListSizeLimit : public ::testing::Test {
 protected:
  void TearDown() override { Config::setMaxDatatypeSize(saved_); }
  // Initialised when the fixture is constructed, which is before the test body changes the limit.
  const int saved_ = Config::getMaxDatatypeSize();
};

TEST_F(ListSizeLimit, ReachingTheLimitIsAllowedOneByteMoreIsNot) {
  ASSERT_TRUE(Config::setMaxDatatypeSize(2097152));
  List<std::string> list("big");  // no helper: the limit is the only check
  Datatype::ErrorCode code = OK;
  // Leaves exactly two bytes: 2097152 - 2097150.
  list.pushBack(std::string(2097150, 'a'), code);
  ASSERT_EQ(code, OK);
  EXPECT_EQ(list.getAvailableSpace(), 2);

  struct Case {
    const char* name;
    Write write;
  };
  const Case refused[] = {
      {"insert",
       [](BaseList& l, Datatype::ErrorCode& c) {
         // Index 99 is out of range as well, so INVALID_ARGUMENT here would mean that the two
         // tests had changed places.
         l.insert(99, "abc", c);  // the size is tested before the index
         return Value();
       }},
      {"pushFront",
       [](BaseList& l, Datatype::ErrorCode& c) {
         l.pushFront("abc", c);
         return Value();
       }},
      {"pushBack",
       [](BaseList& l, Datatype::ErrorCode& c) {
         l.pushBack("abc", c);
         return Value();
       }},
      {"pushAll",
       [](BaseList& l, Datatype::ErrorCode& c) {
         // The total counts, not the single value: each string has one byte and two of them would
         // fit, but all three are refused together.
         l.pushAll({"a", "b", "c"}, c);
         return Value();
       }},
  };
  for (const Case& c : refused) {
    // Reset each time, so that a code left by the previous case cannot pass for this one.
    code = OK;
    c.write(list, code);
    EXPECT_EQ(code, Datatype::DATATYPE_SIZE_EXCEEDED) << c.name;
    EXPECT_EQ(list.size(), 1u) << c.name;
  }
  // Two bytes fill the list to exactly the limit, which is still allowed.
  list.pushAll({"a", "b"}, code);
  EXPECT_EQ(code, OK);
  EXPECT_EQ(list.getContentSize(), 2097152);
  EXPECT_EQ(list.getAvailableSpace(), 0);
  // Runs on a completely full list. Taking out the large string leaves the two bytes of a and b.
  list.popFront(code);  // removals are never refused for size
  EXPECT_EQ(code, OK);
  EXPECT_EQ(list.getContentSize(), 2);
}

TEST(List, ReadsCountLiveElementsOnly) {
  ListReplica r = makeListReplica(1);
  BaseList& list = r.list();
  Datatype::ErrorCode code = OK;
  // The values beginning with t become tombstones at the front, in the middle and at the end, the
  // places where a walk over the chain could go wrong.
  list.pushAll({"t0", 1, "t1", 2, 3, "t2"}, code);
  list.popAll({"t0", "t1", "t2"}, code);
  ASSERT_EQ(code, OK);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_FALSE(list.empty());
  // Three ints of four bytes each; the removed strings no longer count.
  EXPECT_EQ(list.getContentSize(), 12);
  EXPECT_EQ(list.front(), Value(1));
  EXPECT_EQ(list.back(), Value(3));
  // Position 1 has to step over the tombstone of t1, and position 0 over that of t0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list.get(i), Value(i + 1)) << i;
  EXPECT_TRUE(list.get(-1).isNull());
  EXPECT_TRUE(list.get(3).isNull());
  std::vector<Value> seen;
  list.forEach([&seen](const Value& v) { seen.push_back(v); });
  EXPECT_EQ(seen, (std::vector<Value>{1, 2, 3}));
  EXPECT_TRUE(list.contains(2));
  EXPECT_FALSE(list.contains("t1"));
  EXPECT_FALSE(list.contains(2LL));  // kinds differ
  EXPECT_TRUE(list.containsAll({}));
  // Asks for each value on its own: 3 is listed twice but found both times in the same element.
  EXPECT_TRUE(list.containsAll({3, 1, 3}));
  // One missing value is enough for false, and a tombstone counts as missing.
  EXPECT_FALSE(list.containsAll({1, "t0"}));

  List<int> empty("e");
  EXPECT_TRUE(empty.empty());
  // Even a List<int> returns a null Value when there is nothing to read, not 0.
  EXPECT_TRUE(empty.front().isNull());
  EXPECT_TRUE(empty.back().isNull());
}

// forEach visits the elements present when it began. The callback appends ten times the value and
// pops the front: 1,2,3 becomes 2,3,10, then 3,10,20, then 10,20,30. The appended values are not
// visited, or the loop would not end after three calls.
TEST(List, ForEachMayWriteToTheSameList) {
  List<int> list("self");
  Datatype::ErrorCode code = OK;
  list.pushAll({1, 2, 3}, code);
  int calls = 0;
  list.forEach([&](const Value& v) {
    ++calls;
    list.pushBack(static_cast<int>(v) * 10, code);
    list.popFront(code);
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(textOf(*listOf(list)), "10,20,30");
}

TEST(List, Equals) {
  struct Case {
    std::list<Value> a;
    std::list<Value> b;
    bool equal;
  };
  // Equality needs the same values in the same order, of the same kind and in the same number; {1}
  // against {1, 1} catches a comparison that stops at the shorter list.
  const Case cases[] = {
      {{}, {}, true},
      {{1, "x"}, {1, "x"}, true},
      {{Value(), Value()}, {Value(), Value()}, true},
      {{1}, {1LL}, false},
      {{1, 2}, {2, 1}, false},
      {{1}, {1, 1}, false},
  };
  for (const Case& c : cases) {
    List<Value> a("a");
    List<Value> b("b");
    Datatype::ErrorCode code = OK;
    a.pushAll(c.a, code);
    // The lists now differ in nodes and keys, so equality has to rest on live values alone.
    b.pushBack("gone", code);  // a tombstone on one side only
    b.popFront(code);
    b.pushAll(c.b, code);
    EXPECT_EQ(a.equals(b), c.equal) << textOf(*listOf(a));
    // Asked both ways round, since the tombstone and the longer list are each on one side.
    EXPECT_EQ(b.equals(a), c.equal);
    EXPECT_TRUE(a.equals(a));
  }
}

TEST(List, UnstoredWritesGetDistinctKeysAndPackLosslessly) {
  // No helper, and after close (MEMORY_ONLY): the operation id does not
  // advance, yet every element must keep an identity of its own.
  for (bool closed : {false, true}) {
    ListReplica stored = makeListReplica(3);
    List<Value> bare("bare");
    // The cast gives both branches the common type BaseList, so that one sequence of writes serves
    // both situations.
    BaseList& list = closed ? stored.list() : static_cast<BaseList&>(bare);
    // Closed before the first write, so that none of the writes reaches the helper.
    if (closed) stored.impl()->close();
    // Starts with an error, so that OK below proves the write assigned it.
    Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
    list.pushBack("a", code);
    EXPECT_EQ(code, OK);
    list.pushBack("b", code);
    list.pushFront("c", code);
    list.pushAll({"d", "e"}, code);
    // The list is c,a,b,d,e at this point, so f goes between a and b; the popBack after it removes
    // e.
    list.insert(2, "f", code);
    list.popBack(code);
    EXPECT_EQ(textOf(*listOf(list)), "c,a,f,b,d");
    ListImpl* impl = listOf(list);
    // Six nodes, one of them the tombstone of e, plus the head. Two elements with the same key
    // would share an index entry and give a smaller number.
    EXPECT_EQ(impl->getIndexSize(), 7u);
    EXPECT_TRUE(impl->checkIntegrity());
    const std::vector<char> bytes = impl->doPackSnapshot();
    List<Value> copy("copy");
    listOf(copy)->setSnapshot(bytes, nullptr, false);
    EXPECT_EQ(textOf(*listOf(copy)), "c,a,f,b,d");
    EXPECT_EQ(listOf(copy)->getNodeCount(), 6u);
    // A snapshot with repeated keys is refused on restore, so this round trip also depends on the
    // keys being distinct.
    EXPECT_EQ(listOf(copy)->doPackSnapshot(), bytes);
    if (closed) {
      EXPECT_TRUE(stored.replica.helper->storedOperations().empty());
    }
  }
}

TEST(List, LogLines) {
  // Created before the replica, so that the lines of all the writes are captured.
  tesslet_test::LogCapture capture;
  Config::setLogLevel(Config::LogLevel::trace);
  ListReplica r = makeListReplica(5, "logged");
  Datatype::ErrorCode code = OK;
  r.list().pushFront("a", code);
  r.list().pushBack("b", code);
  r.list().popFront(code);
  r.list().popBack(code);
  // The list is empty again by now, so this read takes the path that logs a missing item.
  r.list().get(4);
  std::string all;
  for (const std::string& line : capture.logLines()) all += line + "\n";
  // Fragments of the lines, cut off before the checkpoint's text. The number in brackets is the
  // client, and the Lamport part rises by one with each write. The size(3) of the two pops is not
  // the live size, which is 1 and then 0.
  const char* expected[] = {
      "[5] logged pushFront (-9223372036854775807/5). size(1), CP(",
      "[5] logged pushBack (-9223372036854775807/5) -> (-9223372036854775806/5). size(2), CP(",
      "[5] logged popFront (-9223372036854775805/5). size(3)",
      "[5] logged popBack (-9223372036854775804/5). size(3)",
      "[5] logged does not have item at 4, size of List is 0",
  };
  // Looks for each text anywhere in the output, so the order of the lines is not checked.
  for (const char* text : expected) EXPECT_NE(all.find(text), std::string::npos) << text;
}

TEST(List, TextForm) {
  List<Value> list("t");
  Datatype::ErrorCode code = OK;
  list.pushAll({1, "two", 2.5}, code);
  list.popFront(code);
  ListImpl* impl = listOf(list);
  EXPECT_EQ(impl->doToString("", false), "Size : 2");
  // The prefix goes in front of each line after the first; the caller is expected to have written
  // the start of the first line. The popped 1 does not appear.
  EXPECT_EQ(impl->doToString("  ", true), "Size : 2\n  Entries : [  \t[two]\n  \t[2.500000]\n  ]");
  // The temporary shared_ptr lives until the end of the full expression, so the list still exists
  // while doToString() runs.
  EXPECT_EQ(listOf(*std::make_shared<List<int>>("e"))->doToString("", true),
            "Size : 0\nEntries : []");
}

TEST(List, TypedListsAreRegisteredForTheNineValueTypes) {
  struct Case {
    std::int8_t code;
    const char* name;
    std::function<bool(const std::shared_ptr<Datatype>&)> isTyped;
  };
  // The argument supplies just its type, as lambdas here cannot be given a template argument
  // directly. The result is a check that a datatype is the List of that type.
  auto is = [](auto tag) {
    using T = decltype(tag);
    // The conversion of shared_ptr to bool is explicit, so the double negation makes the lambda
    // return a plain bool.
    return
        [](const std::shared_ptr<Datatype>& d) { return !!std::dynamic_pointer_cast<List<T>>(d); };
  };
  const Case cases[] = {
      {9, "List<Value>", is(Value())},
      {1, "List<bool>", is(bool())},
      {2, "List<int>", is(int())},
      {3, "List<int64_t>", is(0LL)},
      {4, "List<double>", is(double())},
      {5, "List<std::string>", is(std::string())},
      {6, "List<ByteArray>", is(std::vector<char>())},
      {7, "List<Time>", is(Time())},
      {8, "List<JsonObject>", is(JsonObject())},
  };
  for (const Case& c : cases) {
    const TypeInfo typeInfo(c.code);
    // The element type's code sits in the second lowest byte: code 9 gives 0x06000900.
    EXPECT_EQ(toLookupValue(DatatypeType::LIST, typeInfo), 0x06000000 | (c.code << 8));
    // lookup() returns a creator function, which is called at once with the key and the type info.
    std::shared_ptr<Datatype> list =
        DatatypeFactory::getInstance().lookup(DatatypeType::LIST, typeInfo)("k", &typeInfo);
    ASSERT_TRUE(list) << c.name;
    EXPECT_TRUE(c.isTyped(list)) << c.name;
    ASSERT_TRUE(std::dynamic_pointer_cast<BaseList>(list)) << c.name;
    // Checks that the object knows its own owner, which must be the same shared_ptr that the
    // creator returned.
    EXPECT_EQ(list->getSharedPtr(), list);
    EXPECT_EQ(list->getImpl()->getTypeNum(), BaseList::TYPE_NUM);
    list->getImpl()->setTypeInfo(typeInfo);
    EXPECT_EQ(list->getImpl()->getTypeAsString(), c.name);
    EXPECT_EQ(list->getState(), DatatypeState::UNDEFINED);
  }
}

// Four writers insert and pop while another thread reads. The writes commute in number, so the
// final size is known although the order is not.
TEST(List, ConcurrentWritersAndReaders) {
  auto list = std::make_shared<List<int>>("shared");
  constexpr int kWriters = 4;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is copied because the loop variable changes while the threads run; the
    // list is shared by reference and outlives them thanks to the join below.
    threads.emplace_back([&list, w] {
      Datatype::ErrorCode code = OK;
      for (int i = 0; i < kEach; ++i) {
        if (i % 3 == 2) {
          // size() and insert() are two separate calls, and other writers may pop in between. Half
          // the size leaves room for that; an index out of range would be refused and spoil the
          // final count.
          list->insert(static_cast<int>(list->size() / 2), w, code);
        } else {
          list->pushBack(w, code);
        }
        // By its first pop a writer has added ten elements, so the list cannot be empty here and
        // each pop removes one.
        if (i % 10 == 9) list->popFront(code);
      }
    });
  }
  threads.emplace_back([&list] {
    for (int i = 0; i < 300; ++i) {
      // The size may be out of date by the time get() runs, and an empty list gives position -1.
      // Both are fine, as get() answers a bad position with a null value.
      list->get(static_cast<int>(list->size()) - 1);
      list->forEach([](const Value&) {});
      list->toString();
    }
  });
  for (std::thread& t : threads) t.join();
  // Each writer adds 300 and pops 30, which leaves 270, or 1080 for all four. A lost insertion or
  // a double removal would change the number.
  EXPECT_EQ(list->size(), static_cast<std::uint64_t>(kWriters * (kEach - kEach / 10)));
  EXPECT_TRUE(listOf(*list)->checkIntegrity());
}

}  // namespace
}  // namespace tesslet
