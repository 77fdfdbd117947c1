/*
 * Offline stand-in for the vesk2 log-collection library. It keeps no records
 * and talks to no collector; it only proves that the calls are made, by
 * writing them to the capture file named by TESSLET_VESK_CAPTURE.
 */
#include "vesk2.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Serialises writes to the capture file: the sink calls us from any thread. */
static pthread_mutex_t capture_lock = PTHREAD_MUTEX_INITIALIZER;

/* A distinct non-null handle per instance; its content is never read. */
struct vesk_instance {
  int unused;
};

static const char* text_or_empty(const char* s) {
  return s ? s : "";
}

static void capture(const char* format, ...) __attribute__((format(printf, 1, 2)));

static void capture(const char* format, ...) {
  const char* path = getenv("TESSLET_VESK_CAPTURE");
  if (path == NULL || path[0] == '\0') return;
  pthread_mutex_lock(&capture_lock);
  FILE* f = fopen(path, "a");
  if (f != NULL) {
    va_list args;
    va_start(args, format);
    vfprintf(f, format, args);
    va_end(args);
    fclose(f);
  }
  pthread_mutex_unlock(&capture_lock);
}

int createInstance(VeskHandle* handle, const char* project, const char* version,
                   const char* logType, const char* logSource, const char* host, int port,
                   int flag) {
  capture("createInstance %s %s %s %s %s %d %d\n", text_or_empty(project), text_or_empty(version),
          text_or_empty(logType), text_or_empty(logSource), text_or_empty(host), port, flag);
  if (handle != NULL) *handle = calloc(1, sizeof(struct vesk_instance));
  return 0;
}

int sendLog(VeskHandle handle, int level, const char* text) {
  (void)handle;
  const char* line = text_or_empty(text);
  /* Each call stays one capture line even when the text lacks its line feed. */
  size_t length = strlen(line);
  capture("sendLog %d %s%s", level, line, length > 0 && line[length - 1] == '\n' ? "" : "\n");
  return 0;
}

int destroyInstance(VeskHandle handle) {
  capture("destroyInstance\n");
  free(handle);
  return 0;
}
