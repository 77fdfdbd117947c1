// ValueType: the one-byte codes that name the kinds a dynamic value can hold,
// and their display names. The codes travel on the wire and in stored values,
// so their numbers never change. Shared by the dynamic value, type
// descriptors and the type-mismatch exception.
#pragma once

namespace tesslet {

enum class ValueType : signed char {
  Void = 0,
  Bool = 1,
  Int = 2,
  Int64 = 3,
  Double = 4,
  String = 5,
  ByteArray = 6,
  Time = 7,
  JsonObject = 8,
  Any = 9,  // no value holds it; in type descriptors it stands for any kind
};

// "void", "bool", "int", "int64_t", "double", "std::string", "ByteArray",
// "Time", "JsonObject", "Value" for codes 0..9; "Unknown value" for any code
// whose unsigned byte is above 9 (every negative code included). The result
// is a static string.
const char* getValueTypeName(signed char code);
inline const char* getValueTypeName(ValueType type) {
  return getValueTypeName(static_cast<signed char>(type));
}

}  // namespace tesslet
