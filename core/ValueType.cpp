// Display names of the value type codes.
#include "core/ValueType.h"

namespace tesslet {

const char* getValueTypeName(signed char code) {
  static const char* const kNames[] = {"void",        "bool",      "int",  "int64_t",    "double",
                                       "std::string", "ByteArray", "Time", "JsonObject", "Value"};
  // As an unsigned byte a negative code becomes a large index, -1 becoming 255, so one upper bound
  // check covers both ends.
  const auto index = static_cast<unsigned char>(code);
  if (index >= sizeof(kNames) / sizeof(kNames[0])) return "Unknown value";
  return kNames[index];
}

}  // namespace tesslet
