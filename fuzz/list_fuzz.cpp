// Fuzz target: list bytes. The input is read as element-key bytes, as node
// meta bytes, as the body of each of the five list operations (applied to a
// list that already holds live elements, tombstones and a multi-insertion)
// and as list snapshot bytes restored over such a list. Whatever reads must
// leave a consistent list (chain, key index, counts and position tree agree),
// a refused snapshot must leave the list as it was, and what a list packs
// must read back to the same bytes, also after a compaction.
//
// Seeds (fuzz/corpus/list_fuzz/): real packed forms: keys, node meta bytes,
// bodies of the five operations naming elements of the list below, and the
// snapshots of that list before and after a removal.
#include <tesslet/List.h>
#include <tesslet/TessletException.h>

#include <climits>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "core/Unpacker.h"
#include "datatypes/HashKey.h"
#include "datatypes/ListImpl.h"
#include "engine/OperationFactory.h"

TESSLET_FUZZ_QUIET_INIT;

namespace {

using tesslet::HashKey;
using tesslet::ListImpl;
using tesslet::Timestamp;
using tesslet::Value;
using tesslet_fuzz::attempt;
using tesslet_fuzz::check;
using AnyList = tesslet::List<Value>;

ListImpl& implOf(AnyList& list) {
  return *static_cast<ListImpl*>(list.getImpl());
}

Timestamp at(long long lamport, int client) {
  return Timestamp(INT64_MIN + lamport, client);
}

// Live a (5/1), 1 (6/2:0) and true (6/2:2); 2.5 (6/2:1) and t (7/1) removed.
std::shared_ptr<AnyList> populated() {
  auto list = std::make_shared<AnyList>("fuzz");
  ListImpl& impl = implOf(*list);
  impl.addRemote(HashKey(), at(5, 1), Value("a"));
  impl.addRemote(HashKey(at(5, 1)), at(6, 2), std::list<Value>{Value(1), Value(2.5), Value(true)});
  impl.addRemote(HashKey(at(6, 2), 2), at(7, 1), Value("t"));
  impl.removeRemoteImpl(HashKey(at(6, 2), 1), at(8, 3));
  impl.removeRemoteImpl(HashKey(at(7, 1)), at(9, 1));
  return list;
}

void checkRoundTrip(AnyList& list) {
  ListImpl& impl = implOf(list);
  check(impl.checkIntegrity());
  const std::vector<char> once = impl.doPackSnapshot();
  auto again = std::make_shared<AnyList>("again");
  implOf(*again).setSnapshot(once, nullptr, false);
  check(implOf(*again).checkIntegrity());
  check(implOf(*again).doPackSnapshot() == once);
  check(implOf(*again).getValues() == impl.getValues());
}

void asKeys(const std::vector<char>& input) {
  const HashKey key = HashKey::unpack(input);
  check(HashKey::unpack(key.pack()) == key);
}

void asMeta(const std::vector<char>& input) {
  auto node = ListImpl::Node::constructByMetaBytes(input);
  const std::vector<char> once = node->getMetaBytes();
  check(ListImpl::Node::constructByMetaBytes(once)->getMetaBytes() == once);
}

void asBody(int typeNum, const std::vector<char>& input) {
  const auto create = tesslet::OperationFactory::getInstance().find(typeNum);
  check(static_cast<bool>(create));
  const std::shared_ptr<tesslet::Operation> operation = tesslet_fuzz::readBody(create, input);

  auto list = populated();
  operation->setOperationId(tesslet::OperationId(SHRT_MIN, 10, 4, 1));
  list->getImpl()->execute(operation, nullptr);
  checkRoundTrip(*list);
  list->get(1);
  implOf(*list).doToString("\t", true);
  implOf(*list).performCompaction(SHRT_MIN, nullptr);
  checkRoundTrip(*list);
}

void asSnapshot(const std::vector<char>& input) {
  auto list = populated();
  ListImpl& impl = implOf(*list);
  const std::vector<char> before = impl.doPackSnapshot();
  try {
    impl.setSnapshot(input, nullptr, true);
  } catch (...) {
    check(impl.doPackSnapshot() == before);
    throw;
  }
  checkRoundTrip(*list);
  tesslet::Datatype::ErrorCode code = tesslet::Datatype::OK;
  list->insert(static_cast<int>(list->size() / 2), Value("new"), code);
  list->popBack(code);
  impl.performCompaction(SHRT_MAX, nullptr);
  checkRoundTrip(*list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<char> input = tesslet_fuzz::toBytes(data, size);
  attempt([&] { asKeys(input); });
  attempt([&] { asMeta(input); });
  for (const int typeNum : {51, 52, 53, 54, 55}) attempt([&] { asBody(typeNum, input); });
  attempt([&] { asSnapshot(input); });
  return 0;
}
