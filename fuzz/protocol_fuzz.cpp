// Fuzz target: protocol frames, as HTTP replies and push messages bring
// them. Any input must either read as a message or be refused with a
// decoding failure, one of the library's exceptions or UnknownProtocol; a
// message that reads must pack to a frame that reads back to the same bytes.
#include <tesslet/TessletException.h>

#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "client/Protocol.h"
#include "core/Unpacker.h"

TESSLET_FUZZ_QUIET_INIT;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<char> input = tesslet_fuzz::toBytes(data, size);
  try {
    const auto message = tesslet::Protocol::unpack(input);
    message->getPath();
    message->getName();
    const std::vector<char> once = message->pack();
    const auto again = tesslet::Protocol::unpack(once);
    tesslet_fuzz::check(again->getType() == message->getType());
    tesslet_fuzz::check(again->pack() == once);
  } catch (const tesslet::DecodingException&) {
  } catch (const tesslet::TessletException&) {
  } catch (const tesslet::UnknownProtocol&) {
  }
  return 0;
}
