/*
 * Stand-in for the drune browser framework, loaded by drune_helper in the
 * launcher tests. Built twice: with the entry point ChromeMain, and without
 * it (DRUNE_FRAMEWORK_NO_ENTRY) to exercise the launcher's lookup failure.
 *
 * ChromeMain records what it was given and answers what the test asks:
 *   - DRUNE_FRAMEWORK_ARGS_FILE: the file that receives every argument, each
 *     followed by a zero byte (arguments cannot contain one, so empty ones
 *     survive the round trip);
 *   - DRUNE_FRAMEWORK_RESULT: the number ChromeMain returns (default 0).
 * To show that the launcher ends through exit(), ChromeMain leaves
 * "[buffered]" unflushed in stdout and registers an atexit handler that
 * writes "[atexit]" straight to file descriptor 1. Both appear only if exit
 * processing runs, in exit's order: "[atexit][buffered]".
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef DRUNE_FRAMEWORK_NO_ENTRY

static void write_atexit_marker(void) {
  static const char kMarker[] = "[atexit]";
  ssize_t ignored = write(STDOUT_FILENO, kMarker, sizeof(kMarker) - 1);
  (void)ignored;
}

static int record_arguments(const char* path, int argc, char** argv) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return -1;
  for (int i = 0; i < argc; ++i) {
    fwrite(argv[i], 1, strlen(argv[i]) + 1, f);
  }
  return fclose(f);
}

__attribute__((visibility("default"))) int ChromeMain(int argc, char** argv) {
  const char* args_file = getenv("DRUNE_FRAMEWORK_ARGS_FILE");
  if (args_file != NULL && record_arguments(args_file, argc, argv) != 0) return 120;
  atexit(write_atexit_marker);
  fputs("[buffered]", stdout);
  const char* result = getenv("DRUNE_FRAMEWORK_RESULT");
  return result != NULL ? atoi(result) : 0;
}

#else

/* Something to export, so the module is an ordinary one without the entry. */
__attribute__((visibility("default"))) int DruneFrameworkVersion(void) {
  return 1;
}

#endif
