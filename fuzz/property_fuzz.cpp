// Fuzz target: datatype property bytes in both forms. A property that reads
// must pack stably, answer permission checks and merge with itself without
// a change.
#include <tesslet/TessletException.h>

#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "core/Unpacker.h"
#include "engine/DatatypeProperty.h"

// Feeds one input to two independent decodings, plain and with a unique timestamp; each result
// goes through the same exercise step, then is packed, read again and packed once more for a byte
// comparison.
TESSLET_FUZZ_QUIET_INIT;

namespace {

void exercise(tesslet::DatatypeProperty& property) {
  property.size();
  // The answers are discarded because they depend on the input; the calls only have to return, for
  // the zero UUID as well as the owner.
  for (int required : {0, 1, 2, 3, 4, -1}) {
    property.hasPermission(tesslet::UUID(0, 0), static_cast<tesslet::Permission>(required));
    property.hasPermission(property.getOwner(), static_cast<tesslet::Permission>(required));
  }
  // Merging into a copy leaves the caller's property as it was read, so the later pack still
  // reflects the input.
  tesslet::DatatypeProperty copy = property;
  tesslet_fuzz::check(!copy.apply(property));
  tesslet::DatatypeProperty fresh;
  fresh.apply(property);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<char> input = tesslet_fuzz::toBytes(data, size);
  tesslet_fuzz::attempt([&] {
    tesslet::DatatypeProperty property = tesslet::DatatypeProperty::create(input);
    exercise(property);
    const std::vector<char> once = property.pack();
    tesslet_fuzz::check(tesslet::DatatypeProperty::create(once).pack() == once);
  });

  tesslet_fuzz::attempt([&] {
    tesslet::Timestamp stamp = tesslet::Timestamp::minTimestamp();
    tesslet::DatatypeProperty delta =
        tesslet::DatatypeProperty::createWithUniqueTimestamp(input, stamp);
    exercise(delta);
    // Both packs get this same stamp, so it cannot itself make the bytes differ.
    const std::vector<char> once = delta.packWithUniqueTimestamp(stamp);
    tesslet_fuzz::check(
        tesslet::DatatypeProperty::createWithUniqueTimestamp(once).packWithUniqueTimestamp(stamp) ==
        once);
  });
  return 0;
}
