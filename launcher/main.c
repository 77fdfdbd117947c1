/*
 * drune_helper: the executable the drune browser starts for its helper
 * processes. It has no logic of its own. It finds the browser framework
 * three directories above its own directory, loads it, and hands the
 * process's command line, unchanged, to the framework's ChromeMain; the
 * process then exits through exit() with ChromeMain's result, so the exit
 * status is the framework's and atexit handlers and stdio flushing run.
 *
 * Every failure writes one line to standard error and aborts: a helper that
 * cannot start must not look like one that ran and exited.
 *
 * The framework path is formed as "<our directory>/<kRelativeFrameworkPath>"
 * and handed to the loader as it stands (the ".." parts are not resolved).
 */
#include <dlfcn.h>
#include <errno.h>
#include <libgen.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ExecutablePath.h"

/* Three levels up from our directory, then the bundle's executable file. */
static const char kRelativeFrameworkPath[] = "../../../Drune Framework.framework/Drune Framework";

/* The "/" between the directory and the relative path, and the final zero. */
#define kFrameworkPathExtra (sizeof(kRelativeFrameworkPath) - 1 + 2)

#ifdef RTLD_FIRST
#define kFrameworkOpenFlags (RTLD_LAZY | RTLD_LOCAL | RTLD_FIRST)
#else
#define kFrameworkOpenFlags (RTLD_LAZY | RTLD_LOCAL)
#endif

typedef int (*ChromeMainFunction)(int argc, char** argv);

static const char* text_or_unknown(const char* text) {
  return text ? text : "unknown error";
}

/* Allocation failures abort like every other failure instead of writing
 * through a null pointer. */
static void* allocate_or_abort(size_t size) {
  void* p = malloc(size);
  if (p == NULL) {
    fprintf(stderr, "malloc: %s\n", strerror(errno));
    abort();
  }
  return p;
}

int main(int argc, char** argv) {
  uint32_t exec_path_size = 0;
  if (_NSGetExecutablePath(NULL, &exec_path_size) != -1) {
    fputs("_NSGetExecutablePath: get length failed\n", stderr);
    abort();
  }

  char* exec_path = allocate_or_abort(exec_path_size);
  if (_NSGetExecutablePath(exec_path, &exec_path_size) != 0) {
    fputs("_NSGetExecutablePath: get path failed\n", stderr);
    abort();
  }

  /* glibc's dirname answers a pointer into exec_path (which it modifies), so
   * exec_path lives until the framework path has been formed. */
  const char* exec_dir = dirname(exec_path);
  if (exec_dir == NULL) {
    fprintf(stderr, "dirname %s: %s\n", exec_path, strerror(errno));
    abort();
  }

  size_t framework_path_size = strlen(exec_dir) + kFrameworkPathExtra;
  char* framework_path = allocate_or_abort(framework_path_size);
  snprintf(framework_path, framework_path_size, "%s/%s", exec_dir, kRelativeFrameworkPath);
  free(exec_path);

  void* framework = dlopen(framework_path, kFrameworkOpenFlags);
  if (framework == NULL) {
    fprintf(stderr, "dlopen %s: %s\n", framework_path, text_or_unknown(dlerror()));
    abort();
  }
  free(framework_path);

  ChromeMainFunction chrome_main = (ChromeMainFunction)dlsym(framework, "ChromeMain");
  if (chrome_main == NULL) {
    fprintf(stderr, "dlsym ChromeMain: %s\n", text_or_unknown(dlerror()));
    abort();
  }

  exit(chrome_main(argc, argv));
}
