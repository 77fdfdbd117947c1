// Variable: operation and snapshot bytes, the local write path's results and
// the size limit, last writer wins for received writes, convergence of
// concurrent writes on two and three replicas (in every delivery order, and
// through the loopback service), the factory's nine creators and rebuilding,
// damaged bytes, and concurrent use.
#include <tesslet/Config.h>
#include <tesslet/Variable.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "datatypes/OperationVariableSet.h"
#include "datatypes/VariableImpl.h"
#include "engine/DatatypeFactory.h"
#include "support/DecoderChecks.h"
#include "support/EngineFixture.h"
#include "support/ReplicaScript.h"

namespace tesslet {
namespace {

using tesslet_test::bytes;
using tesslet_test::hex;

const UUID kUser(1, 2);
// The smallest short, so kEpoch + 1 is the next epoch up and still fits.
constexpr short kEpoch = -32768;

// A timestamp of (epoch, Lamport counter, client number).
Timestamp at(short epoch, long long lamport, int clientNum) {
  return OperationId(epoch, lamport, clientNum, 0).toTimestamp();
}

// The cast is unchecked and relies on a variable's implementation being a VariableImpl; it gives
// the tests setRemote and getTimestamp.
VariableImpl* implOf(BaseVariable& variable) {
  return static_cast<VariableImpl*>(variable.getImpl());
}

// ---- Bytes ------------------------------------------------------------------------

TEST(Variable, OperationBodySizeAndRecord) {
  const OperationVariableSet set(Value("a"), Timestamp(5, 1));
  // 05 is the string type code, a1 61 the text, then time 5 and client 1. The size is counted
  // differently: 12 without a value, plus 1 for the text or 8 for a long long.
  EXPECT_EQ(hex(set.doPack()), "05 a1 61 05 01");
  EXPECT_EQ(set.doSize(), 13u);
  EXPECT_EQ(OperationVariableSet(Value(), Timestamp(5, 1)).doSize(), 12u);
  EXPECT_EQ(OperationVariableSet(Value(7LL), Timestamp(5, 1)).doSize(), 20u);

  // The timestamp names client 3 and the operation's id client 4, so the round trip shows that
  // both are carried separately.
  OperationVariableSet operation(Value(300), Timestamp(0x0001000000000020LL, 3));
  operation.setOperationId(OperationId(3, 10, 4, 5));
  operation.setDatatypeState(ExtendedState::ATTACHED);
  const auto again = Operation::createOperation(operation.pack());
  EXPECT_EQ(again->getTypeNum(), 61);
  EXPECT_STREQ(again->getName(), "VariableSet");
  EXPECT_TRUE(again->isNormal());
  EXPECT_FALSE(again->isCreate() || again->isSnapshot() || again->isError() || again->isRemove());
  EXPECT_EQ(again->pack(), operation.pack());
  auto set2 = std::static_pointer_cast<OperationVariableSet>(again);
  EXPECT_EQ(set2->getValue(), Value(300));
  EXPECT_EQ(set2->getTimestamp(), Timestamp(0x0001000000000020LL, 3));
}

TEST(Variable, SnapshotBytesRoundTrip) {
  Variable<std::string> fresh("v");
  EXPECT_TRUE(fresh.get().isNull());
  // Void value bytes, then the minimal timestamp.
  EXPECT_EQ(hex(fresh.getImpl()->doPackSnapshot()), "00 d3 80 00 00 00 00 00 00 00 d2 80 00 00 00");

  // setRemote takes the value together with its timestamp, so the snapshot holds a known writer,
  // client 4, that the copy must report too.
  implOf(fresh)->setRemote(Value("hello"), at(kEpoch, 9, 4));
  const std::vector<char> snapshot = fresh.getImpl()->doPackSnapshot();
  Variable<Value> other("w");
  other.getImpl()->setSnapshot(snapshot, nullptr, true);
  EXPECT_EQ(other.get(), Value("hello"));
  EXPECT_EQ(implOf(other)->getTimestamp(), at(kEpoch, 9, 4));
  EXPECT_EQ(other.getImpl()->doPackSnapshot(), snapshot);

  // A snapshot replaces the value whatever its timestamp.
  Variable<Value> newer("n");
  implOf(newer)->setRemote(Value(1), at(kEpoch, 500, 9));
  newer.getImpl()->setSnapshot(snapshot, nullptr, false);
  EXPECT_EQ(newer.get(), Value("hello"));
}

TEST(Variable, DamagedBytesAreRefusedCleanly) {
  JsonObject object;
  object.insert("k", "v");
  for (const Value& value : {Value(-70000), Value("text"), Value(object), Value(2.5)}) {
    Variable<Value> variable("s");
    implOf(variable)->setRemote(value, at(kEpoch, 1234567, 8));
    tesslet_test::expectDamageRefusedCleanly(variable.getImpl()->doPackSnapshot(),
                                             [](const std::vector<char>& damaged) {
                                               // A fresh probe for each damaged input, so nothing
                                               // carries over from one to the next.
                                               Variable<Value> probe("p");
                                               probe.getImpl()->setSnapshot(damaged, nullptr, true);
                                             });
    OperationVariableSet operation(value, at(kEpoch, 1234567, 8));
    operation.setOperationId(OperationId(3, 10, 4, 5));
    tesslet_test::expectDamageRefusedCleanly(
        operation.pack(),
        [](const std::vector<char>& damaged) { Operation::createOperation(damaged); });
  }
  Variable<Value> kept("k");
  implOf(kept)->setRemote(Value(5), at(kEpoch, 3, 1));
  // These bytes hold a type code and a value but no timestamp. Decoding has to finish before
  // anything is replaced, which is why value 5 and its timestamp survive both refusals.
  EXPECT_THROW(kept.getImpl()->setSnapshot(bytes({0x02, 0x07}), nullptr, false), DecodingException);
  EXPECT_THROW(kept.getImpl()->setSnapshot(bytes({0x0b, 0x01, 0x02}), nullptr, false),
               TessletException);  // unknown value type code
  EXPECT_EQ(kept.get(), Value(5));
  EXPECT_EQ(implOf(kept)->getTimestamp(), at(kEpoch, 3, 1));
}

// ---- Local writes -------------------------------------------------------------------

class VariableWrite : public ::testing::Test {
 protected:
  // The limit is global to the process; without saving it here and restoring it in TearDown, later
  // tests would run with the 2097152 bytes set below.
  void SetUp() override { limit_ = Config::getMaxDatatypeSize(); }
  void TearDown() override { Config::setMaxDatatypeSize(limit_); }

 private:
  int limit_ = 0;
};

// ATTACHED, LOCALLY_STORED and UNDEFINED become the replica's state. The other three run as
// ATTACHED with one obstacle added: a replica made without ownership, a failing store, or a
// close().
enum class Setup { ATTACHED, LOCALLY_STORED, UNDEFINED, NOT_OWNER, STORE_FAILS, CLOSED };

struct WriteCase {
  const char* name;
  Setup setup;
  long long extraBytes;  // the string's length minus the configured limit
  bool move;
  Datatype::ErrorCode code;
  // Separate from code because a memory-only write returns OK and still stores no operation.
  bool stored;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const WriteCase& c, std::ostream* out) {
  *out << c.name;
}

class VariableWriteCases : public VariableWrite, public ::testing::WithParamInterface<WriteCase> {};

// Writes "old" first, then arranges the failure, then makes the write under test, so that a
// refusal can be seen to leave the old value, the stored operations and the operation id as they
// were.
TEST_P(VariableWriteCases, ResultAndReplica) {
  const WriteCase& c = GetParam();
  ASSERT_TRUE(Config::setMaxDatatypeSize(2097152));
  auto replica =
      tesslet_test::makeReplica<Variable<std::string>>("v", 3, kUser, c.setup != Setup::NOT_OWNER);
  DatatypeImpl* impl = replica.impl();
  impl->setState(c.setup == Setup::LOCALLY_STORED ? ExtendedState::LOCALLY_STORED
                 : c.setup == Setup::UNDEFINED    ? ExtendedState::UNDEFINED
                                                  : ExtendedState::ATTACHED);
  if (c.setup == Setup::CLOSED) impl->close();
  Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
  replica.datatype->set(Value("old"), code);
  // Whether the first write left an operation: UNDEFINED and NOT_OWNER refuse it, and CLOSED
  // applies it in memory without storing.
  const bool oldStored =
      c.setup != Setup::UNDEFINED && c.setup != Setup::NOT_OWNER && c.setup != Setup::CLOSED;
  // The refused setups get their old value as a received write, which stores no operation;
  // otherwise there would be nothing to compare against.
  if (c.setup == Setup::UNDEFINED || c.setup == Setup::NOT_OWNER) {
    implOf(*replica.datatype)->setRemote(Value("old"), at(kEpoch, 1, 9));
  }
  // Has to come after the first write, which must still be stored.
  if (c.setup == Setup::STORE_FAILS) replica.helper->failStoreOperation(true);
  const OperationId before = impl->getOpId();

  // The length is the limit plus extraBytes: 2097152 is accepted, 2097153 is one too many, so the
  // limit itself is allowed.
  const std::string text(static_cast<std::size_t>(2097152 + c.extraBytes), 'x');
  Value value(text);
  // Passing an rvalue as well as an lvalue covers both ways a caller can hand over the value; text
  // is kept to compare with.
  if (c.move) {
    replica.datatype->set(std::move(value), code);
  } else {
    replica.datatype->set(value, code);
  }
  EXPECT_EQ(code, c.code);
  const std::string now = replica.datatype->get();
  // Compares to a bool first, so a failure does not print two strings of two megabytes.
  EXPECT_EQ(now == text, c.code == Datatype::OK);
  if (c.code != Datatype::OK) {
    EXPECT_EQ(now, "old");
  }
  const OperationList stored = replica.helper->storedOperations();
  // AttachedAtTheLimit expects 1 + 1 operations, StoreFails 1 + 0, NotOwner 0 + 0.
  EXPECT_EQ(stored.size(), (oldStored ? 1u : 0u) + (c.stored ? 1u : 0u));
  if (c.stored) {
    auto operation = std::dynamic_pointer_cast<OperationVariableSet>(stored.back());
    ASSERT_TRUE(operation);
    EXPECT_EQ(operation->getValue(), Value(text));
    // The operation and the replica carry the time of the operation's id.
    EXPECT_EQ(operation->getTimestamp(), operation->getOperationId().toTimestamp());
    EXPECT_EQ(implOf(*replica.datatype)->getTimestamp(), operation->getTimestamp());
  } else if (c.setup != Setup::CLOSED) {
    // A refused write must use up no operation id. CLOSED is left out, since one of its cases is
    // an accepted write.
    EXPECT_EQ(impl->getOpId(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, VariableWriteCases,
    ::testing::Values(
        WriteCase{"AttachedAtTheLimit", Setup::ATTACHED, 0, false, Datatype::OK, true},
        WriteCase{"LocallyStoredMoved", Setup::LOCALLY_STORED, -5, true, Datatype::OK, true},
        WriteCase{"OneByteOverTheLimit", Setup::ATTACHED, 1, false,
                  Datatype::DATATYPE_SIZE_EXCEEDED, false},
        WriteCase{"OverTheLimitInMemory", Setup::CLOSED, 1, true, Datatype::DATATYPE_SIZE_EXCEEDED,
                  false},
        WriteCase{"Undefined", Setup::UNDEFINED, -1, false, Datatype::NOT_APPLICABLE, false},
        WriteCase{"NotOwner", Setup::NOT_OWNER, -1, true, Datatype::NO_WRITE_PERMISSION, false},
        WriteCase{"StoreFails", Setup::STORE_FAILS, -1, true, Datatype::DATABASE_ERROR, false},
        WriteCase{"MemoryOnly", Setup::CLOSED, -1, false, Datatype::OK, false}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST_F(VariableWrite, LocalWriteAsksForSyncAfterStoring) {
  auto replica = tesslet_test::makeReplica<Variable<int>>("v", 3, kUser);
  replica.impl()->setState(ExtendedState::ATTACHED);
  Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
  replica.datatype->set(Value(4), code);
  EXPECT_EQ(code, Datatype::OK);
  EXPECT_EQ(replica.helper->requireSyncCount(), 1);
  EXPECT_EQ(replica.impl()->getOperationQueue().size(), 1u);
}

// ---- Received writes ------------------------------------------------------------------

struct ReceivedCase {
  const char* name;
  // The minimal timestamp means that the variable is left fresh, with no held value.
  Timestamp held;
  Timestamp received;
  bool taken;
};

void PrintTo(const ReceivedCase& c, std::ostream* out) {
  *out << c.name;
}

class VariableReceived : public ::testing::TestWithParam<ReceivedCase> {};

TEST_P(VariableReceived, NewerTimestampWins) {
  const ReceivedCase& c = GetParam();
  Variable<Value> variable("r");
  VariableImpl* impl = implOf(variable);
  if (c.held != Timestamp::minTimestamp()) impl->setRemote(Value("held"), c.held);
  // Null for a fresh variable, otherwise "held"; this is what must remain when the write is not
  // taken.
  const Value before = variable.get();
  // Through a packed record and the engine's execute, as a reply applies it.
  auto operation = std::make_shared<OperationVariableSet>(Value("received"), c.received);
  // The id says Lamport 1 and client 42, unlike the tested timestamps. The outcome therefore has
  // to come from the timestamp in the operation's body.
  operation->setOperationId(OperationId(kEpoch, 1, 42, 1));
  impl->execute(Operation::createOperation(operation->pack()), nullptr);
  EXPECT_EQ(variable.get(), c.taken ? Value("received") : before);
  EXPECT_EQ(impl->getTimestamp(), c.taken ? c.received : c.held);
}

// The order is epoch, then Lamport counter, then client number: epoch + 1 with Lamport 1 beats
// Lamport 90 of the epoch before. An equal timestamp is not newer, so the held value stays.
INSTANTIATE_TEST_SUITE_P(
    Lww, VariableReceived,
    ::testing::Values(
        ReceivedCase{"FreshTakesAnything", Timestamp::minTimestamp(), at(kEpoch, 0, INT_MIN + 1),
                     true},
        ReceivedCase{"NewerLamport", at(kEpoch, 5, 9), at(kEpoch, 6, 1), true},
        ReceivedCase{"SameLamportHigherClient", at(kEpoch, 5, 1), at(kEpoch, 5, 2), true},
        ReceivedCase{"SameLamportLowerClient", at(kEpoch, 5, 2), at(kEpoch, 5, 1), false},
        ReceivedCase{"OlderLamport", at(kEpoch, 5, 1), at(kEpoch, 4, 9), false},
        ReceivedCase{"EqualTimestamp", at(kEpoch, 5, 2), at(kEpoch, 5, 2), false},
        ReceivedCase{"NewerEpochLowerLamport", at(kEpoch, 90, 9), at(kEpoch + 1, 1, 1), true}),
    [](const ::testing::TestParamInfo<ReceivedCase>& info) { return info.param.name; });

// ---- Convergence ------------------------------------------------------------------------

struct ConcurrentCase {
  const char* name;
  std::vector<std::pair<std::string, Timestamp>> writes;
  std::string winner;
};

void PrintTo(const ConcurrentCase& c, std::ostream* out) {
  *out << c.name;
}

class VariableConcurrent : public ::testing::TestWithParam<ConcurrentCase> {};

// Every replica receives the same concurrent writes as packed records, each
// in a different order; all end with the write of the highest timestamp.
TEST_P(VariableConcurrent, EveryDeliveryOrderEndsEqual) {
  const ConcurrentCase& c = GetParam();
  // Packed once and decoded again for each delivery, so the replicas share no operation object.
  std::vector<std::vector<char>> records;
  for (std::size_t i = 0; i < c.writes.size(); ++i) {
    OperationVariableSet operation(Value(c.writes[i].first), c.writes[i].second);
    // Each id carries the writer's client number and its own sequence number i + 1; the Lamport
    // counter is 1 in all, so the order again rests on the timestamps.
    operation.setOperationId(
        OperationId(kEpoch, 1, c.writes[i].second.getClientNum(), static_cast<int>(i) + 1));
    records.push_back(operation.pack());
  }
  std::vector<std::size_t> order(records.size());
  // next_permutation visits all orders only when it starts from the sorted one: 2 writes give 2
  // rounds, 3 give 6.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<char> first;
  do {
    Variable<std::string> replica("c");
    for (std::size_t i : order)
      replica.getImpl()->execute(Operation::createOperation(records[i]), nullptr);
    EXPECT_EQ(replica.get(), Value(c.winner));
    const std::vector<char> snapshot = replica.getImpl()->doPackSnapshot();
    // A snapshot holds at least the timestamp, so empty can mean that no round has run yet.
    if (first.empty()) first = snapshot;
    EXPECT_EQ(snapshot, first);
  } while (std::next_permutation(order.begin(), order.end()));
}

// In ThreeMixed c has the highest client number but Lamport 6 against 7, so it drops out first;
// between a and b the higher client, 2, decides.
INSTANTIATE_TEST_SUITE_P(
    Lww, VariableConcurrent,
    ::testing::Values(
        ConcurrentCase{
            "TwoTieClientBreaks", {{"a", at(kEpoch, 5, 1)}, {"b", at(kEpoch, 5, 2)}}, "b"},
        ConcurrentCase{
            "TwoLamportBeatsClient", {{"a", at(kEpoch, 6, 1)}, {"b", at(kEpoch, 5, 2)}}, "a"},
        ConcurrentCase{"ThreeTie",
                       {{"a", at(kEpoch, 5, 1)}, {"c", at(kEpoch, 5, 3)}, {"b", at(kEpoch, 5, 2)}},
                       "c"},
        ConcurrentCase{"ThreeMixed",
                       {{"a", at(kEpoch, 7, 1)}, {"b", at(kEpoch, 7, 2)}, {"c", at(kEpoch, 6, 3)}},
                       "b"},
        ConcurrentCase{
            "ThreeEpochFirst",
            {{"a", at(kEpoch, 70, 3)}, {"b", at(kEpoch + 1, 2, 1)}, {"c", at(kEpoch, 9, 2)}},
            "b"}),
    [](const ::testing::TestParamInfo<ConcurrentCase>& info) { return info.param.name; });

struct ScriptCase {
  const char* name;
  int replicas;
  const char* script;
  char winner;  // the replica whose last write must win; 0: whoever the oracle says
};

void PrintTo(const ScriptCase& c, std::ostream* out) {
  *out << c.name;
}

class VariableSync : public ::testing::TestWithParam<ScriptCase> {};

// Live replicas write and sync through the loopback service; they end
// equal, with the value of the highest timestamp among all writes made.
TEST_P(VariableSync, ReplicasConverge) {
  const ScriptCase& c = GetParam();
  tesslet_test::ReplicaScript<Variable<std::string>> replicas(
      c.replicas, [] { return std::make_shared<Variable<std::string>>("shared"); });
  replicas.attachAll();
  replicas.run(c.script, [](Variable<std::string>& variable, int who, const std::string&, int n) {
    Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
    // The text begins with the writer's letter, 'A' for replica 0, which is what winner is
    // compared with later.
    variable.set(Value(std::string(1, static_cast<char>('A' + who)) + std::to_string(n)), code);
    // In a lambda ASSERT_EQ leaves just the lambda; the script goes on and the test is still
    // marked as failed.
    ASSERT_EQ(code, Datatype::OK);
  });
  replicas.settle();

  // The oracle: the highest timestamp among the set operations that the replicas stored, found
  // without using the merge under test.
  std::shared_ptr<OperationVariableSet> newest;
  for (const auto& operation : replicas.allStored()) {
    auto set = std::dynamic_pointer_cast<OperationVariableSet>(operation);
    // Other operations, such as a create, fail the cast and are skipped.
    if (set && (!newest || newest->getTimestamp().compareTo(set->getTimestamp()) < 0)) newest = set;
  }
  ASSERT_TRUE(newest);
  if (c.winner) {
    EXPECT_EQ(static_cast<const std::string&>(newest->getValue())[0], c.winner);
  }
  for (int i = 0; i < replicas.size(); ++i) {
    EXPECT_EQ(replicas[i].get(), newest->getValue()) << "replica " << i;
    // Equal snapshots compare the timestamps too, so replicas that agree on the text by luck would
    // still be caught.
    EXPECT_EQ(replicas[i].getImpl()->doPackSnapshot(), replicas[0].getImpl()->doPackSnapshot());
  }
}

// In the scripts a capital letter writes and a small one syncs. In "A A B b a" A's second write
// has a higher Lamport counter than B's single one, so A wins despite its lower client number; in
// "A B a b" the counters tie and B's higher number decides.
INSTANTIATE_TEST_SUITE_P(
    Scripts, VariableSync,
    ::testing::Values(ScriptCase{"TwoCausalLaterWins", 2, "A a b B b a", 'B'},
                      ScriptCase{"TwoCausalLowerClientWins", 2, "B b a A a b", 'A'},
                      ScriptCase{"TwoConcurrentTieHigherClient", 2, "A B a b", 'B'},
                      ScriptCase{"TwoConcurrentOtherOrder", 2, "A B b a", 'B'},
                      ScriptCase{"TwoMoreWritesWin", 2, "A A B b a", 'A'},
                      ScriptCase{"ThreeConcurrent", 3, "C B A c b a", 'C'},
                      ScriptCase{"ThreeChain", 3, "A a b B b c C c a A", 'A'},
                      ScriptCase{"ThreeLowClientAhead", 3, "A A A B C b c a", 'A'},
                      ScriptCase{"ThreeMixed", 3, "A a B C b c A", 0}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });

// ---- Factory, rebuilding, text ----------------------------------------------------------------

TEST(Variable, FactoryMakesNineTypedVariables) {
  const DatatypeFactory& factory = DatatypeFactory::getInstance();
  const std::vector<std::pair<std::int8_t, const char*>> kinds = {
      {9, "Variable<Value>"},     {1, "Variable<bool>"},   {2, "Variable<int>"},
      {3, "Variable<int64_t>"},   {4, "Variable<double>"}, {5, "Variable<std::string>"},
      {6, "Variable<ByteArray>"}, {7, "Variable<Time>"},   {8, "Variable<JsonObject>"}};
  std::vector<std::shared_ptr<Datatype>> made;
  for (const auto& [code, name] : kinds) {
    const TypeInfo typeInfo(code);
    // For code 9 this is 0x03000900: the datatype type in the top byte, the value type one byte
    // above the lowest.
    EXPECT_EQ(toLookupValue(DatatypeType::VARIABLE, typeInfo), 0x03000000 | (code << 8));
    std::shared_ptr<Datatype> datatype =
        factory.lookup(DatatypeType::VARIABLE, typeInfo)("f", &typeInfo);
    auto variable = std::dynamic_pointer_cast<BaseVariable>(datatype);
    ASSERT_TRUE(variable) << name;
    EXPECT_EQ(variable->getSharedPtr(), datatype);
    EXPECT_EQ(implOf(*variable)->getValueType(), code);
    EXPECT_EQ(datatype->getImpl()->getTypeNum(), BaseVariable::TYPE_NUM);
    made.push_back(datatype);
  }
  // Each reports its own type, even with all of them alive at once.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(made[i]->getImpl()->getTypeAsString(), kinds[i].second);
  }
  // Index 7 is code 7, because entry 0 is code 9 and codes 1 to 8 follow in order.
  EXPECT_TRUE(std::dynamic_pointer_cast<Variable<Time>>(made[7]));
  // Type code 0, void, has no creator.
  EXPECT_THROW(factory.lookup(DatatypeType::VARIABLE, TypeInfo(0)), UnregisteredDatatypeException);
}

TEST(Variable, RebuiltFromItsStoredFormAndText) {
  Variable<Value> original("x");
  implOf(original)->setRemote(Value(Time(1700000000000LL)), at(kEpoch, 12, 5));
  const TypeInfo typeInfo(9);
  // Rebuilds from separate stored parts; of these, just the snapshot bytes carry the value.
  auto rebuilt =
      std::dynamic_pointer_cast<Variable<Value>>(DatatypeFactory::getInstance().createDatatype(
          4, 5, "x", UUID(3, 4), DatatypeType::VARIABLE, typeInfo, ExtendedState::ATTACHED,
          OperationId(kEpoch, 12, 5, 2), CheckPoint(12, 2), original.getImpl()->doPackSnapshot(),
          DatatypeProperty(kUser).pack()));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->get(), Value(Time(1700000000000LL)));
  EXPECT_EQ(implOf(*rebuilt)->getTimestamp(), at(kEpoch, 12, 5));
  EXPECT_EQ(rebuilt->getImpl()->doToString("", true), "Time(1700000000000)");
  EXPECT_NE(rebuilt->toString().find("\tType : Variable<Value>\n"), std::string::npos);
}

TEST(Variable, ConcurrentWritersAndReaders) {
  auto variable =
      std::static_pointer_cast<Variable<Value>>(Variable<Value>::newInstance("c", nullptr));
  variable->getImpl()->close();  // memory-only: every write is applied
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&variable, t] {
      Datatype::ErrorCode code;
      for (int i = 0; i < 300; ++i) {
        variable->set(Value(t * 1000 + i), code);
        // Another thread may have written in between, so the value itself is unknown; the type
        // code must be 2, int, whichever thread wrote it.
        const Value seen = variable->get();
        EXPECT_EQ(seen.getType(), 2);
        variable->toString();
        variable->getImpl()->doPackSnapshot();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Which thread finishes last is open, but the final write is some thread's last one, with i =
  // 299: 2299 % 1000 gives 299.
  const int last = variable->get();
  EXPECT_EQ(last % 1000, 299);
}

}  // namespace
}  // namespace tesslet
