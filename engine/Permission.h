// Permission: what a user may do with a datatype. Held in 32 bits, written as
// one signed byte. Values read from bytes may be anything; checkPermission
// decides what they grant. 2 is never granted: a check that requires it fails.
#pragma once

#include <cstdint>

namespace tesslet {

enum class Permission : std::int32_t {
  NONE = 0,        // no access; the default of a datatype's public entry
  READ = 1,        // what read queries ask for
  READ_WRITE = 3,  // what every local write asks for
};

// False when `required`, as an unsigned 32-bit number, is above 3 or is 2;
// otherwise whether `granted` is at least `required`, both as signed bytes.
bool checkPermission(Permission granted, Permission required);

}  // namespace tesslet
