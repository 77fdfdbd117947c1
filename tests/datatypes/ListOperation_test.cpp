// The five list operations: body bytes and sizes, the operation record
// round trip through the operation factory, and damaged bodies and records.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datatypes/OperationListAdd.h"
#include "datatypes/OperationListAdds.h"
#include "datatypes/OperationListRemove.h"
#include "datatypes/OperationListRemoves.h"
#include "datatypes/OperationListSet.h"
#include "support/DecoderChecks.h"
#include "support/ListFixture.h"

namespace tesslet {
namespace {

using tesslet_test::hex;
using tesslet_test::stamp;

// A packed default HashKey as it sits inside a body: ae is a length prefix for the 14 bytes after
// it, nine for the 64-bit number and five for the client number.
constexpr const char* kHead = "ae d3 80 00 00 00 00 00 00 00 d2 80 00 00 00";

// One operation with its expected encoding. The pointer is shared between copies of the case and
// its target is not const, so the test can set the id and state on it.
struct BodyCase {
  const char* name;
  std::shared_ptr<Operation> operation;
  std::string body;
  // What doSize reports, which is not the length of body: a key counts 16, a timestamp 12, an int
  // 4, a bool 1 and a string its characters. Add is 1 + 16 + 12 = 29, though its body has 28
  // bytes.
  std::uint64_t size;
  int typeNum;
  // Decodes a bare body, without the record around it.
  std::function<std::shared_ptr<Operation>(const std::vector<char>&)> create;
};

void PrintTo(const BodyCase& c, std::ostream* out) {
  *out << c.name;
}

std::vector<BodyCase> bodyCases() {
  const std::string l5c1 = "d3 80 00 00 00 00 00 00 05 01";
  const std::string l6c3 = "d3 80 00 00 00 00 00 00 06 03";
  const std::string l9c2 = "d3 80 00 00 00 00 00 00 09 02";
  // Keys carry a length prefix, aa for 10 bytes and ab for 11 when an offset follows, while
  // timestamps have none. Adds and Removes put their elements last and write no count, so the end
  // of the body ends the list and an empty list adds no bytes.
  return {
      {"Add", std::make_shared<OperationListAdd>(HashKey(), "x", stamp(5, 1)),
       "05 a1 78 " + std::string(kHead) + " " + l5c1, 29, 51, &OperationListAdd::create},
      {"Remove", std::make_shared<OperationListRemove>(HashKey(stamp(5, 1), 2), stamp(9, 2)),
       "ab " + l5c1 + " 02 " + l9c2, 28, 52, &OperationListRemove::create},
      {"Set", std::make_shared<OperationListSet>(HashKey(stamp(5, 1)), 7, stamp(9, 2)),
       "02 07 aa " + l5c1 + " " + l9c2, 32, 53, &OperationListSet::create},
      {"Adds",
       std::make_shared<OperationListAdds>(HashKey(), std::list<Value>{true, "ab"}, stamp(6, 3)),
       std::string(kHead) + " " + l6c3 + " 01 c3 05 a2 61 62", 31, 54, &OperationListAdds::create},
      {"AddsNothing",
       std::make_shared<OperationListAdds>(HashKey(), std::list<Value>{}, stamp(6, 3)),
       std::string(kHead) + " " + l6c3, 28, 54, &OperationListAdds::create},
      {"Removes",
       std::make_shared<OperationListRemoves>(
           std::list<HashKey>{HashKey(stamp(5, 1)), HashKey(stamp(9, 2), 1)}, stamp(6, 3)),
       l6c3 + " aa " + l5c1 + " ab " + l9c2 + " 01", 44, 55, &OperationListRemoves::create},
      {"RemovesNothing", std::make_shared<OperationListRemoves>(std::list<HashKey>{}, stamp(6, 3)),
       l6c3, 12, 55, &OperationListRemoves::create},
  };
}

class ListOperationBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ListOperationBody, BytesSizeAndRecord) {
  const BodyCase& c = GetParam();
  // The body is checked before the id and state are set, since it depends on neither.
  const std::vector<char> body = c.operation->doPack();
  EXPECT_EQ(hex(body), c.body);
  EXPECT_EQ(c.operation->doSize(), c.size);
  EXPECT_EQ(c.create(body)->doPack(), body);

  c.operation->setOperationId(OperationId(SHRT_MIN + 2, 40, 3, 17));
  c.operation->setDatatypeState(ExtendedState::ATTACHED);
  const std::shared_ptr<Operation> again = tesslet_test::transfer(*c.operation);
  EXPECT_EQ(again->getTypeNum(), c.typeNum);
  EXPECT_STREQ(again->getName(), c.operation->getName());
  EXPECT_TRUE(again->isNormal());
  EXPECT_FALSE(again->isCreate() || again->isAttach() || again->isDetach() || again->isRemove() ||
               again->isSnapshot() || again->isError());
  EXPECT_EQ(again->getOperationId(), c.operation->getOperationId());
  EXPECT_EQ(again->doSize(), c.size);
  // Equal records show that the id, state and body all survived the trip, beyond the fields
  // compared one by one above.
  EXPECT_EQ(again->pack(), c.operation->pack());

  // Damage is tried on the bare body and then on the whole record, because the two enter through
  // different decoders.
  tesslet_test::expectDamageRefusedCleanly(
      body, [&c](const std::vector<char>& damaged) { c.create(damaged); });
  tesslet_test::expectDamageRefusedCleanly(
      c.operation->pack(), [](const std::vector<char>& d) { Operation::createOperation(d); });
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListOperationBody, ::testing::ValuesIn(bodyCases()),
                         [](const ::testing::TestParamInfo<BodyCase>& info) {
                           return info.param.name;
                         });

TEST(ListOperation, NamesAndBodyEndings) {
  EXPECT_STREQ(OperationListAdd::NAME, "ListAdd");
  EXPECT_STREQ(OperationListRemove::NAME, "ListRemove");
  EXPECT_STREQ(OperationListSet::NAME, "ListSet");
  EXPECT_STREQ(OperationListAdds::NAME, "ListAdds");
  EXPECT_STREQ(OperationListRemoves::NAME, "ListRemoves");
  // A body that ends inside a trailing element is refused, not cut short.
  std::vector<char> adds = OperationListAdds(HashKey(), {"abc"}, stamp(1, 1)).doPack();
  // The string header still promises three bytes but only two remain. With no element count, the
  // decoder must tell this from a clean end of the list.
  adds.pop_back();
  EXPECT_THROW(OperationListAdds::create(adds), DecodingException);
  std::vector<char> removes = OperationListRemoves({HashKey(stamp(1, 1))}, stamp(2, 1)).doPack();
  // Here the key loses its client number: its prefix says 10 bytes and 9 are left.
  removes.pop_back();
  EXPECT_THROW(OperationListRemoves::create(removes), DecodingException);
}

}  // namespace
}  // namespace tesslet
