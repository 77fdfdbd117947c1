// Fuzz target: operation records through the operation factory, and
// operation queue bytes. A record that reads must pack to bytes that read
// back to the same packed form.
#include <tesslet/TessletException.h>

#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "core/Unpacker.h"
#include "engine/Operation.h"
#include "engine/OperationQueue.h"

TESSLET_FUZZ_QUIET_INIT;

namespace {

void inspect(const tesslet::Operation& operation) {
  operation.toString();
  operation.doSize();
  operation.doIsApplicable(operation.getDatatypeState());
  tesslet_fuzz::check(operation.getLocalLamport() == operation.getLamport());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<char> input = tesslet_fuzz::toBytes(data, size);
  tesslet_fuzz::attempt([&] {
    const auto operation = tesslet::Operation::createOperation(input);
    inspect(*operation);
    const std::vector<char> once = operation->pack();
    const auto again = tesslet::Operation::createOperation(once);
    tesslet_fuzz::check(again->getTypeNum() == operation->getTypeNum());
    tesslet_fuzz::check(again->pack() == once);
  });

  tesslet_fuzz::attempt([&] {
    const tesslet::OperationQueue queue = tesslet::OperationQueue::unpack(input);
    queue.getContentSize();
    const std::vector<char> once = queue.pack();
    tesslet_fuzz::check(tesslet::OperationQueue::unpack(once).pack() == once);
  });
  return 0;
}
