// The one permission test every access check goes through.
#include "engine/Permission.h"

namespace tesslet {

bool checkPermission(Permission granted, Permission required) {
  const auto wanted = static_cast<std::uint32_t>(required);
  if (wanted > 3 || wanted == 2) return false;
  return static_cast<std::int8_t>(granted) >= static_cast<std::int8_t>(required);
}

}  // namespace tesslet
