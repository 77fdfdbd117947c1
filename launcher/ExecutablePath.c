/*
 * The executable-path query for platforms without _NSGetExecutablePath: it
 * reads the /proc/self/exe link and answers with the macOS function's
 * two-call contract (see ExecutablePath.h).
 *
 * readlink neither terminates its result nor says how long the link is, so
 * the link is read into a growing scratch buffer until it fits with room to
 * spare; only then is its length known.
 */
#ifndef __APPLE__

#include "ExecutablePath.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int _NSGetExecutablePath(char* buf, uint32_t* bufsize) {
  size_t capacity = 256;
  for (;;) {
    char* scratch = malloc(capacity);
    if (scratch == NULL) return -2;
    ssize_t n = readlink("/proc/self/exe", scratch, capacity);
    if (n < 0) {
      int saved = errno;
      free(scratch);
      errno = saved;
      return -2;
    }
    if ((size_t)n < capacity) {
      size_t needed = (size_t)n + 1;
      if (needed > UINT32_MAX) {
        free(scratch);
        errno = ENAMETOOLONG;
        return -2;
      }
      if (buf == NULL || *bufsize < needed) {
        *bufsize = (uint32_t)needed;
        free(scratch);
        return -1;
      }
      memcpy(buf, scratch, (size_t)n);
      buf[n] = '\0';
      free(scratch);
      return 0;
    }
    /* The link may have been cut short: try again with more room. */
    free(scratch);
    if (capacity > UINT32_MAX) {
      errno = ENAMETOOLONG;
      return -2;
    }
    capacity *= 2;
  }
}

#endif
