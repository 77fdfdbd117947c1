// Fuzz target: type info bytes, and the datatype factory's lookup of what
// they describe. A TypeInfo that reads must pack to bytes that read back equal.
#include <tesslet/TessletException.h>

#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "core/Unpacker.h"
#include "engine/DatatypeFactory.h"
#include "engine/TypeInfo.h"

TESSLET_FUZZ_QUIET_INIT;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<char> input = tesslet_fuzz::toBytes(data, size);
  try {
    const tesslet::TypeInfo typeInfo = tesslet::TypeInfo::createTypeInfo(input);
    typeInfo.toString();
    tesslet_fuzz::check(tesslet::TypeInfo::createTypeInfo(typeInfo.pack()) == typeInfo);
    for (int type = 1; type <= 6; ++type) {
      try {
        tesslet::DatatypeFactory::getInstance().lookup(type, typeInfo);
      } catch (const tesslet::UnregisteredDatatypeException&) {
      }
    }
  } catch (const tesslet::DecodingException&) {
  } catch (const tesslet::TessletException&) {
  }
  return 0;
}
