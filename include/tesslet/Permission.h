// Permission: what a user may do with a datatype, as an application grants it
// to everybody when it creates a datatype or changes its public access. Held
// in 32 bits and written as one signed byte; values read back from the
// service may be anything, and only the library's own check decides what
// they grant (2 is never granted).
#pragma once

#include <cstdint>

namespace tesslet {

enum class Permission : std::int32_t {
  NONE = 0,        // no access; the default of a datatype's public entry
  READ = 1,        // what read queries ask for
  READ_WRITE = 3,  // what every local write asks for
};

}  // namespace tesslet
