// Fuzz target: sync units. The first 12 bytes give the replica's current
// check point, the rest is a unit's pack bytes; a unit that reads must pack
// stably, before and after its operations are read (which may be refused
// like the unit itself), and the duplicate check must hold up against any
// check points.
#include <fuzzer/FuzzedDataProvider.h>
#include <tesslet/TessletException.h>

#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "core/Unpacker.h"
#include "engine/OperationQueuePack.h"

TESSLET_FUZZ_QUIET_INIT;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const long long lamport = provider.ConsumeIntegral<long long>();
  const int sequenceNum = provider.ConsumeIntegral<int>();
  const std::vector<char> input = provider.ConsumeRemainingBytes<char>();
  try {
    tesslet::OperationQueuePack unit = tesslet::OperationQueuePack::unpack(input);
    const std::vector<char> asItCame = unit.pack();
    tesslet_fuzz::check(tesslet::OperationQueuePack::unpack(asItCame).pack() == asItCame);
    unit.getOperationQueue();  // the operations, as the engine reads them
    const std::vector<char> once = unit.pack();
    tesslet::OperationQueuePack back = tesslet::OperationQueuePack::unpack(once);
    back.getOperationQueue();
    tesslet_fuzz::check(back.pack() == once);

    const std::size_t before = unit.getOperationQueue().size();
    const bool valid = unit.validateAndRemoveDuplicateOperations(
        1, unit.getKey(), tesslet::CheckPoint(lamport, sequenceNum));
    const std::size_t after = unit.getOperationQueue().size();
    tesslet_fuzz::check(after <= before);
    if (valid && unit.hasError()) tesslet_fuzz::check(after == 1);
  } catch (const tesslet::DecodingException&) {
  } catch (const tesslet::TessletException&) {
  }
  return 0;
}
