// The value type code of each element type T the typed variables and arrays
// are made for (Variable<T>, Array<T>): 9 for any Value, then 1 bool, 2 int,
// 3 long long, 4 double, 5 std::string, 6 byte array, 7 Time, 8 JsonObject.
// Any other T does not compile.
#pragma once

#include <tesslet/JsonElement.h>
#include <tesslet/Time.h>
#include <tesslet/Value.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace tesslet {

template <typename T>
constexpr std::int8_t elementTypeCode() {
  if constexpr (std::is_same_v<T, Value>) {
    return 9;
  } else if constexpr (std::is_same_v<T, bool>) {
    return 1;
  } else if constexpr (std::is_same_v<T, int>) {
    return 2;
  } else if constexpr (std::is_same_v<T, long long>) {
    return 3;
  } else if constexpr (std::is_same_v<T, double>) {
    return 4;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return 5;
  } else if constexpr (std::is_same_v<T, std::vector<char>>) {
    return 6;
  } else if constexpr (std::is_same_v<T, Time>) {
    return 7;
  } else {
    static_assert(std::is_same_v<T, JsonObject>, "no value type code for this element type");
    return 8;
  }
}

}  // namespace tesslet
