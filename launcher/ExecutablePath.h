/*
 * Where the launcher learns the path of its own executable.
 *
 * On macOS this is the dynamic loader's _NSGetExecutablePath. Elsewhere we
 * provide a function of the same name and the same two-call contract, read
 * from /proc/self/exe, so that main.c is the same on every platform:
 *
 *   - a buffer that is NULL or shorter than the path (with its terminating
 *     zero) answers -1 and stores the size the path needs in *bufsize;
 *   - a buffer that is large enough receives the zero-terminated path and
 *     the call answers 0.
 *
 * Our version additionally answers -2 (with errno set) when the path cannot
 * be read at all; the macOS one has no such case. It is safe to call from
 * any thread and keeps no state.
 */
#ifndef DRUNE_LAUNCHER_EXECUTABLE_PATH_H
#define DRUNE_LAUNCHER_EXECUTABLE_PATH_H

#ifdef __APPLE__
#include <mach-o/dyld.h>
#else
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

#ifdef __cplusplus
}
#endif
#endif

#endif
