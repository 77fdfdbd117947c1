// Export control for the public classes of libtesslet-core-shared.
//
// The library is compiled with hidden visibility: only classes and functions
// marked TESSLET_EXPORT are reachable from an application. Exception classes
// must be exported too, or an application could not catch them by type.
#pragma once

#if defined(TESSLET_BUILDING_LIBRARY)
#define TESSLET_EXPORT __attribute__((visibility("default")))
#else
#define TESSLET_EXPORT
#endif
