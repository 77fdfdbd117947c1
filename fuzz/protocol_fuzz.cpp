// Fuzz target: protocol frames, as HTTP replies and push messages bring
// them, read in place as an HTTP reply body is. Any input must either read
// as a message or be refused with a decoding failure, one of the library's
// exceptions or UnknownProtocol; so must the operations of each of its sync
// units, read afterwards as the engine reads them. A message that reads must
// pack to a frame that reads back to the same bytes, both as it came (units
// still undecoded) and once every unit's operations have been read.
#include <tesslet/TessletException.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "client/Protocol.h"
#include "core/Unpacker.h"

TESSLET_FUZZ_QUIET_INIT;

namespace {

// Reads the operations of every sync unit of message; false when one does not decode.
bool readOperations(const tesslet::Protocol& message) {
  const std::vector<tesslet::OperationQueuePack>* units = nullptr;
  if (const auto* pushPull = dynamic_cast<const tesslet::PushPullMessage*>(&message)) {
    units = &pushPull->getOperationQueuePacks();
  } else if (const auto* push = dynamic_cast<const tesslet::ServerPushOnly*>(&message)) {
    units = &push->getOperationQueuePacks();
  }
  if (units == nullptr) return true;
  bool all = true;
  for (const tesslet::OperationQueuePack& unit : *units) {
    bool read = false;
    tesslet_fuzz::attempt([&] {
      unit.getOperationQueue();
      read = true;
    });
    all = all && read;
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The body as an HTTP reply leaves it: its own buffer, shared with the units.
  const auto input = std::make_shared<const std::vector<char>>(tesslet_fuzz::toBytes(data, size));
  try {
    const auto message = tesslet::Protocol::unpack(input->data(), input->size(), input);
    message->getPath();
    message->getName();
    const std::vector<char> asItCame = message->pack();
    const auto copied = tesslet::Protocol::unpack(asItCame);
    tesslet_fuzz::check(copied->getType() == message->getType());
    tesslet_fuzz::check(copied->pack() == asItCame);
    if (!readOperations(*message)) return 0;
    const std::vector<char> once = message->pack();
    const auto again = tesslet::Protocol::unpack(once);
    tesslet_fuzz::check(readOperations(*again));
    tesslet_fuzz::check(again->pack() == once);
  } catch (const tesslet::DecodingException&) {
  } catch (const tesslet::TessletException&) {
  } catch (const tesslet::UnknownProtocol&) {
  }
  return 0;
}
