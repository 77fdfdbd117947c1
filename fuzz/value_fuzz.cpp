// Fuzz target: value bytes. Values are read one after another until the
// input ends or a value is refused; every value read must encode to bytes
// that read back to a value encoding the same way.
#include <tesslet/TessletException.h>
#include <tesslet/Value.h>

#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "core/Packer.h"
#include "core/Unpacker.h"

TESSLET_FUZZ_QUIET_INIT;

namespace {

std::vector<char> encode(const tesslet::Value& value) {
  tesslet::Packer packer;
  value.encode(packer);
  return packer.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tesslet::Unpacker unpacker(tesslet_fuzz::toBytes(data, size));
  for (int n = 0; n < 64 && unpacker.hasMore(); ++n) {
    try {
      const tesslet::Value value = tesslet::Value::decode(unpacker);
      value.toString();
      value.size();
      const std::vector<char> once = encode(value);
      tesslet::Unpacker again(once);
      const tesslet::Value back = tesslet::Value::decode(again);
      tesslet_fuzz::check(!again.hasMore());
      tesslet_fuzz::check(encode(back) == once);
      tesslet_fuzz::check(tesslet::Value::compare(back, value) == 0);
    } catch (const tesslet::DecodingException&) {
      return 0;
    } catch (const tesslet::TessletException&) {
      return 0;
    }
  }
  return 0;
}
