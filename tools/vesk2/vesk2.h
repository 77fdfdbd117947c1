/*
 * The log-collection client interface: the three calls the library's log
 * sink makes. This is an offline stand-in for the collector library that
 * the library is built against on its real platform: it opens no connection.
 *
 * When the environment variable TESSLET_VESK_CAPTURE names a file, every call
 * appends one line to that file (tests and diagnostics read it):
 *   createInstance <project> <version> <logType> <logSource> <host> <port> <flag>
 *   sendLog <level> <text>        (text as given; it ends with its own line feed,
 *                                 and one is added when it does not)
 *   destroyInstance
 * All calls are thread-safe and accept a null handle.
 */
#ifndef VESK2_H
#define VESK2_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void* VeskHandle;

/* Creates a collector instance and stores its handle in *handle. Returns 0. */
int createInstance(VeskHandle* handle, const char* project, const char* version,
                   const char* logType, const char* logSource, const char* host, int port,
                   int flag);

/* Queues one log record at the collector's level. Returns 0. */
int sendLog(VeskHandle handle, int level, const char* text);

/* Releases an instance made by createInstance. Returns 0. */
int destroyInstance(VeskHandle handle);

#ifdef __cplusplus
}
#endif

#endif
