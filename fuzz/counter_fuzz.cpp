// Fuzz target: counter snapshots read through the datatype factory's
// creators (setSnapshot), and the bodies of the counter operations (11, 21).
// Whatever reads must pack to bytes that read back to the same bytes.
#include <tesslet/Datatype.h>
#include <tesslet/TessletException.h>

#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "core/Unpacker.h"
#include "datatypes/OperationIntCounter.h"
#include "datatypes/OperationRealCounter.h"
#include "engine/DatatypeFactory.h"
#include "engine/DatatypeImpl.h"

// Gives each input four independent readings, a snapshot for each counter type and then a body for
// each counter operation, so a DecodingException in one reading does not stop the next.
TESSLET_FUZZ_QUIET_INIT;

namespace {

std::shared_ptr<tesslet::Datatype> make(int type) {
  const tesslet::TypeInfo none;
  return tesslet::DatatypeFactory::getInstance().lookup(type, none)("fuzz", &none);
}

// The second packing is compared with the first, not with the input, so bytes that decode but
// differ from what doPack writes still pass.
template <typename Op>
void body(const std::vector<char>& input) {
  try {
    const auto operation = Op::create(input);
    const std::vector<char> once = operation->doPack();
    tesslet_fuzz::check(Op::create(once)->doPack() == once);
  } catch (const tesslet::DecodingException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<char> input = tesslet_fuzz::toBytes(data, size);
  for (int type : {tesslet::DatatypeType::INT_COUNTER, tesslet::DatatypeType::REAL_COUNTER}) {
    // Made outside the try, so an exception while creating the counter escapes rather than
    // counting as refused bytes.
    const auto counter = make(type);
    try {
      counter->getImpl()->setSnapshot(input, nullptr, true);
      const std::vector<char> once = counter->getImpl()->doPackSnapshot();
      // A new counter holds nothing from the first reading, so its snapshot can match only through
      // the bytes in once.
      const auto again = make(type);
      again->getImpl()->setSnapshot(once, nullptr, false);
      tesslet_fuzz::check(again->getImpl()->doPackSnapshot() == once);
      // The text is discarded; the call only exercises printing with the state just read.
      counter->toString();
    } catch (const tesslet::DecodingException&) {
    }
  }
  body<tesslet::OperationIntCounter>(input);
  body<tesslet::OperationRealCounter>(input);
  return 0;
}
