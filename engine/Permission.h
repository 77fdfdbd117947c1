// Permission (the enumeration is public, <tesslet/Permission.h>) and the one
// test every access check goes through. 2 is never granted: a check that
// requires it fails.
#pragma once

#include <tesslet/Permission.h>

#include <cstdint>

namespace tesslet {

// False when `required`, as an unsigned 32-bit number, is above 3 or is 2;
// otherwise whether `granted` is at least `required`, both as signed bytes.
bool checkPermission(Permission granted, Permission required);

}  // namespace tesslet
