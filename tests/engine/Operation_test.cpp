// Operations: the record form (pinned to its bytes), the factory recreating
// every registered operation, unregistered type numbers, the five state
// operations' bodies, sizes, kinds and applicability, and damaged records.
#include "engine/Operation.h"

#include <gtest/gtest.h>
#include <tesslet/Config.h>
#include <tesslet/TessletException.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Packer.h"
#include "core/Unpacker.h"
#include "engine/OperationCreate.h"
#include "engine/OperationDelete.h"
#include "engine/OperationError.h"
#include "engine/OperationFactory.h"
#include "engine/OperationProperty.h"
#include "engine/OperationSnapshot.h"
#include "support/DecoderChecks.h"
#include "support/LogCapture.h"

namespace tesslet {
namespace {

using tesslet_test::bytes;
using tesslet_test::concat;
using tesslet_test::hex;

// The applicability test runs over this list, so a state left out of it goes unchecked for all
// five operations.
constexpr ExtendedState kAllStates[] = {
    ExtendedState::UNDEFINED,      ExtendedState::ATTACHING,
    ExtendedState::LOCALLY_STORED, ExtendedState::LOCAL_DELETING,
    ExtendedState::KEY_CONFLICT,   ExtendedState::ATTACHING_OR_CREATING,
    ExtendedState::ATTACHED,       ExtendedState::DETACHING,
    ExtendedState::DELETING,       ExtendedState::MEMORY_ONLY,
};

// A delta as the engine builds one: every entry carries the timestamp the
// property operation is stamped with.
const Timestamp kStamp(0x0002000000000005LL, 9);

// All three entries share kStamp because the property operation's body is packed with a single
// timestamp. An entry stamped differently could not be expected to come back unchanged.
DatatypeProperty sampleDelta() {
  DatatypeProperty delta(UUID(4, 4));
  delta.setPublicAccess(Permission::READ, kStamp);
  delta.updateAcl(UUID(5, 5), Permission::READ_WRITE, kStamp);
  delta.updateConfig("maxHisSize", "100", kStamp);
  return delta;
}

// One of each state operation, stamped.
std::vector<std::shared_ptr<Operation>> stateOperations() {
  // The order matters: entry i must have type number i + 1, and the expectation table in
  // KindsSizesAndApplicability is matched to this list by index.
  std::vector<std::shared_ptr<Operation>> operations = {
      std::make_shared<OperationCreate>(bytes({1, 2, 3}), DatatypeProperty(UUID(1, 2)).pack()),
      std::make_shared<OperationDelete>(),
      std::make_shared<OperationError>(-104),
      std::make_shared<OperationSnapshot>(bytes({9, 8}), 77, sampleDelta().pack()),
      std::make_shared<OperationProperty>(sampleDelta(), kStamp),
  };
  int n = 0;
  for (const auto& operation : operations) {
    // Each operation gets its own id, with lamports 100 to 104 and sequence numbers counting up
    // from INT32_MIN. The negative epoch and sequence numbers show up any loss of sign in packing.
    operation->setOperationId(OperationId(-32767, 100 + n, 7, INT32_MIN + n));
    operation->setDatatypeState(ExtendedState::ATTACHED);
    ++n;
  }
  return operations;
}

class OperationTest : public ::testing::Test {
 protected:
  tesslet_test::LogCapture capture_;  // the factory's exception logs when made
};

TEST_F(OperationTest, DeleteRecordBytes) {
  OperationDelete operation;
  operation.setOperationId(OperationId());
  operation.setDatatypeState(ExtendedState::DELETING);
  // Byte 2, state Byte 13, the id bytes as Data, an empty body.
  const std::vector<char> expected =
      concat(concat(bytes({0x02, 0x0d, 0xb3}), OperationId().pack()), bytes({0xa0}));
  // In the expected bytes, 0xb3 is 0xa0 + 19: the head of a Data field whose length is 19, the
  // size of a packed id. The closing 0xa0 is the same head with length 0. Hex text is compared so
  // that a failure shows readable bytes.
  EXPECT_EQ(hex(operation.pack()), hex(expected));

  const auto back = Operation::createOperation(operation.pack());
  // The cast checks the class the factory chose, which equal field values alone would not prove.
  ASSERT_NE(std::dynamic_pointer_cast<OperationDelete>(back), nullptr);
  EXPECT_EQ(back->getOperationId(), OperationId());
  EXPECT_EQ(back->getDatatypeState(), ExtendedState::DELETING);
}

TEST_F(OperationTest, FactoryRecreatesEveryStateOperation) {
  for (int typeNum : {1, 2, 3, 4, 5}) {
    // Looking up each number first reports a missing registration by its type number, before the
    // loop below would run into it as an exception.
    EXPECT_TRUE(OperationFactory::getInstance().find(typeNum)) << typeNum;
  }
  for (const auto& operation : stateOperations()) {
    const std::vector<char> record = operation->pack();
    const auto back = Operation::createOperation(record);
    EXPECT_EQ(back->getTypeNum(), operation->getTypeNum());
    EXPECT_STREQ(back->getName(), operation->getName());
    EXPECT_EQ(back->getOperationId(), operation->getOperationId());
    // The local lamport has no field of its own in the record, so decoding has to set it from the
    // operation id.
    EXPECT_EQ(back->getLocalLamport(), operation->getOperationId().getLamport());
    EXPECT_EQ(back->getDatatypeState(), ExtendedState::ATTACHED);
    // The body is compared before the whole record, so a failure tells a wrong body apart from a
    // wrong header.
    EXPECT_EQ(back->doPack(), operation->doPack()) << operation->getName();
    EXPECT_EQ(back->doSize(), operation->doSize());
    EXPECT_EQ(back->pack(), record);
  }
}

TEST_F(OperationTest, UnregisteredTypeNumbersRaise) {
  // 6 is the first number after the registered ones, and 127 and -128 are the ends of a signed
  // byte. The rest of each record is well formed, so only the type number can cause the refusal.
  for (int typeNum : {6, 0, -1, 127, -128}) {
    Packer packer;
    packer.writeByte(static_cast<std::int8_t>(typeNum));
    packer.writeByte(11);
    packer.writeData(OperationId().pack());
    packer.writeData({});
    const std::vector<char> record = packer.finish();
    try {
      Operation::createOperation(record);
      // ADD_FAILURE does not leave the test, so the remaining numbers are still tried after one is
      // accepted.
      ADD_FAILURE() << typeNum << " was accepted";
    } catch (const UnreigsteredOperationException& e) {
      EXPECT_STREQ(e.what(),
                   "Unable to create operation that is not registered in OperationFactory");
    }
  }
}

TEST_F(OperationTest, StateByteIsSignExtended) {
  // No state is set, so the record carries UNDEFINED, which is -1. Read back as an unsigned byte
  // it would become 255 and no longer match.
  OperationError operation(5);
  EXPECT_EQ(operation.getDatatypeState(), ExtendedState::UNDEFINED);
  const auto back = Operation::createOperation(operation.pack());
  EXPECT_EQ(static_cast<int>(back->getDatatypeState()), -1);

  // A state byte outside the table is kept as it came; one that is not an
  // integer at all (0x90 heads an array) is refused.
  std::vector<char> record = operation.pack();
  // The type number fills byte 0, so index 1 is the state. Overwriting this one byte leaves the id
  // and the body where they were.
  record[1] = static_cast<char>(0x90);
  EXPECT_THROW(Operation::createOperation(record), DecodingException);
  record[1] = static_cast<char>(0x7f);
  EXPECT_EQ(static_cast<int>(Operation::createOperation(record)->getDatatypeState()), 127);
}

TEST_F(OperationTest, TextForm) {
  OperationCreate operation({}, {});
  // This is the text of a default id: the lamport starts at 0, while epoch, client and sequence
  // number start at the minimum of their integer types.
  EXPECT_EQ(operation.toString(),
            "Name(Create), Type(1), LocalLamport(0), "
            "[ Epo : -32768, Lam : 0, Cli : -2147483648, Seq : -2147483648 ]");
  // Setting the id also moves the local lamport, from 0 to 12 in the text below.
  operation.setOperationId(OperationId(0, 12, 3, 4));
  EXPECT_EQ(operation.toString(),
            "Name(Create), Type(1), LocalLamport(12), [ Epo : 0, Lam : 12, Cli : 3, Seq : 4 ]");
}

TEST_F(OperationTest, KindsSizesAndApplicability) {
  const auto operations = stateOperations();
  struct Expect {
    const char* name;
    bool normal, create, remove, snapshot, error;
    std::uint64_t size;
    std::function<bool(ExtendedState)> applicable;
  };
  // The rule shared by Snapshot and the property operation. The other three rows each bring their
  // own.
  auto byDefault = [](ExtendedState s) {
    return s == ExtendedState::LOCALLY_STORED || s == ExtendedState::ATTACHED ||
           s == ExtendedState::MEMORY_ONLY;
  };
  // Sizes are not packed lengths: Error counts 4, although -104 packs into two bytes. Snapshot
  // counts its 2 data bytes, the packed property and 8 for the lamport. The Create row relies on a
  // default property packing to the same length as the one with UUID(1, 2). The property operation
  // calls itself "Acl".
  const Expect expected[] = {
      {"Create", false, true, false, false, false, 3 + DatatypeProperty().pack().size(),
       [](ExtendedState s) { return s == ExtendedState::LOCALLY_STORED; }},
      {"Delete", false, false, true, false, false, 0, [](ExtendedState) { return true; }},
      {"Error", false, false, false, false, true, 4, [](ExtendedState) { return false; }},
      {"Snapshot", false, false, false, true, false, 2 + sampleDelta().pack().size() + 8,
       byDefault},
      {"Acl", false, false, false, false, false, sampleDelta().size() + 12, byDefault},
  };
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const Operation& operation = *operations[i];
    const Expect& e = expected[i];
    EXPECT_STREQ(operation.getName(), e.name);
    // Ties the list order to the type numbers: index 0 is Create with 1, and index 4 is the
    // property operation with 5.
    EXPECT_EQ(operation.getTypeNum(), static_cast<int>(i) + 1);
    EXPECT_EQ(operation.isNormal(), e.normal) << e.name;
    EXPECT_EQ(operation.isCreate(), e.create) << e.name;
    EXPECT_EQ(operation.isRemove(), e.remove) << e.name;
    EXPECT_EQ(operation.isSnapshot(), e.snapshot) << e.name;
    EXPECT_EQ(operation.isError(), e.error) << e.name;
    EXPECT_FALSE(operation.isAttach());
    EXPECT_FALSE(operation.isDetach());
    EXPECT_EQ(operation.doSize(), e.size) << e.name;
    for (ExtendedState state : kAllStates) {
      // The message names both operation and state, since one failing pair out of fifty would
      // otherwise be hard to find.
      EXPECT_EQ(operation.doIsApplicable(state), e.applicable(state))
          << e.name << " in " << getStateAsString(state);
    }
  }
}

TEST_F(OperationTest, BodiesOfTheStateOperations) {
  // Each Data field is a head of 0xa0 plus its length, then the bytes: a1 01 is the one-byte
  // field, a2 02 03 the two-byte one.
  EXPECT_EQ(hex(OperationCreate(bytes({1}), bytes({2, 3})).doPack()), "a1 01 a2 02 03");
  EXPECT_TRUE(OperationDelete().doPack().empty());
  // d0 heads a signed byte, and 0x98 is 152, which is -104 + 256.
  EXPECT_EQ(hex(OperationError(-104).doPack()), "d0 98");
  // cd heads a 16-bit number with the high byte first: 0x01 * 256 + 0x2c = 256 + 44 = 300. The
  // last a0 is the empty property.
  EXPECT_EQ(hex(OperationSnapshot(bytes({1}), 300, {}).doPack()), "a1 01 cd 01 2c a0");

  // These create functions take the body alone, without the type, state and id that
  // Operation::createOperation reads first.
  const auto error = OperationError::create(bytes({0xd0, 0x98}));
  EXPECT_EQ(error->getCode(), -104);
  const auto snapshot = OperationSnapshot::create(bytes({0xa1, 0x01, 0xcd, 0x01, 0x2c, 0xa0}));
  EXPECT_EQ(snapshot->getSnapshot(), bytes({1}));
  EXPECT_EQ(snapshot->getCheckPointLamport(), 300);
  EXPECT_TRUE(snapshot->getProperty().empty());
}

TEST_F(OperationTest, PropertyOperationPacksBackToTheSameBody) {
  const Timestamp stamp = kStamp;
  const OperationProperty operation(sampleDelta(), stamp);
  const std::vector<char> body = operation.doPack();
  EXPECT_EQ(body, sampleDelta().packWithUniqueTimestamp(stamp));

  const auto back = OperationProperty::create(body);
  EXPECT_EQ(back->getTimestamp(), stamp);
  EXPECT_EQ(back->doPack(), body);
  // The entry comes back with the operation's timestamp, which is why the delta has to be stamped
  // with that same one.
  EXPECT_EQ(back->getProperty().getPublicAccess(), ACE(Permission::READ, stamp));
}

TEST_F(OperationTest, EmptySnapshotAppliesAsNoOp) {
  // Nothing of the engine object is touched, so none is needed.
  OperationSnapshot snapshot({}, 5, sampleDelta().pack());
  // The empty snapshot decides the outcome: the property passed along is not empty, yet apply
  // still returns false and never uses the null pointers.
  EXPECT_FALSE(snapshot.apply(nullptr, nullptr));
  OperationError error(1);
  EXPECT_FALSE(error.apply(nullptr, nullptr));
}

TEST_F(OperationTest, DamagedRecordsAreRefusedCleanly) {
  Config::setLogLevel(static_cast<Config::LogLevel>(9));
  for (const auto& operation : stateOperations()) {
    const int refused = tesslet_test::expectDamageRefusedCleanly(
        operation->pack(),
        [](const std::vector<char>& input) { Operation::createOperation(input); });
    // Without a single refusal the test would also pass for a decoder that accepts whatever it is
    // given.
    EXPECT_GT(refused, 0);
  }
  // A body too short for its type fails in the unpacker.
  const std::vector<char> shortSnapshot =
      concat(concat(bytes({0x04, 0x0b, 0xb3}), OperationId().pack()), bytes({0xa2, 0xa0, 0x01}));
  // The record itself is complete: type 4, state 11, an id and a two-byte body. Inside the body,
  // a0 is an empty snapshot and 01 the lamport, so the bytes run out where the property should
  // start.
  EXPECT_THROW(Operation::createOperation(shortSnapshot), DecodingException);
}

}  // namespace
}  // namespace tesslet
