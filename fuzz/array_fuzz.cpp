// Fuzz target: array bytes. The input is read as an ArraySet body, as an
// ArraySets body and as array snapshot bytes, each applied to arrays of 1
// and 5 slots. Whatever reads must pack to bytes that read back to the same
// packed form; no write may reach past the slots (the sanitizers watch), and
// the content size must stay the sum of the slots' sizes.
#include <tesslet/Array.h>
#include <tesslet/TessletException.h>

#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "core/Unpacker.h"
#include "datatypes/ArrayImpl.h"
#include "datatypes/OperationArraySet.h"
#include "datatypes/OperationArraySets.h"

TESSLET_FUZZ_QUIET_INIT;

namespace {

using tesslet_fuzz::attempt;
using tesslet_fuzz::check;

void checkContent(const tesslet::BaseArray& array) {
  long long sum = 0;
  array.forEach([&sum](const tesslet::Value& value) { sum += value.size(); });
  check(array.getContentSize() == sum);
}

template <typename Op>
void asBody(const std::vector<char>& input) {
  const auto operation = tesslet_fuzz::readBody(
      [](const std::vector<char>& bytes) { return Op::create(bytes); }, input);
  for (std::uint64_t slots : {1u, 5u}) {
    tesslet::Array<tesslet::Value> array("f", slots);
    operation->apply(array.getImpl(), nullptr);
    checkContent(array);
    array.getImpl()->doToString("", true);
  }
}

void asSnapshot(const std::vector<char>& input) {
  for (std::uint64_t slots : {1u, 5u}) {
    tesslet::Array<tesslet::Value> array("s", slots);
    array.getImpl()->setSnapshot(input, nullptr, true);
    checkContent(array);
    const std::vector<char> once = array.getImpl()->doPackSnapshot();
    tesslet::Array<tesslet::Value> again("t", slots);
    again.getImpl()->setSnapshot(once, nullptr, false);
    check(again.getImpl()->doPackSnapshot() == once);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<char> input = tesslet_fuzz::toBytes(data, size);
  attempt([&] { asBody<tesslet::OperationArraySet>(input); });
  attempt([&] { asBody<tesslet::OperationArraySets>(input); });
  attempt([&] { asSnapshot(input); });
  return 0;
}
