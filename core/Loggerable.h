// Loggerable: the interface of objects that show themselves in log lines
// (operation ids, check points, operations, the client). A Loggerable can be
// passed straight to a Logger<T> call as a "{}" argument; it is written as
// its toString().
#pragma once

#include <fmt/format.h>

#include <string>
#include <type_traits>

namespace tesslet {

class Loggerable {
 public:
  virtual ~Loggerable() = default;
  virtual std::string toString() const = 0;
};

}  // namespace tesslet

// "{}" of any Loggerable (or class derived from one) writes toString().
template <typename T, typename Char>
struct fmt::formatter<T, Char, std::enable_if_t<std::is_base_of_v<tesslet::Loggerable, T>>>
    : fmt::formatter<std::string, Char> {
  template <typename FormatContext>
  auto format(const T& value, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::string, Char>::format(value.toString(), ctx);
  }
};
