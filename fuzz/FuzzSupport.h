// Shared by the fuzz targets: logging silenced once at start-up (the library's
// exceptions log when they are made, and a fuzzer makes millions of them),
// and a check that turns a broken invariant into a crash libFuzzer reports.
#pragma once

#include <tesslet/Config.h>

#include <cstdlib>
#include <vector>

namespace tesslet_fuzz {

inline void quietLogging() {
  tesslet::Config::enableConsoleLog(false);
  tesslet::Config::enableFileLog(false, "");
  // Above every level, so no line is even formatted.
  tesslet::Config::setLogLevel(static_cast<tesslet::Config::LogLevel>(9));
}

inline void check(bool condition) {
  if (!condition) std::abort();
}

inline std::vector<char> toBytes(const unsigned char* data, std::size_t size) {
  return std::vector<char>(reinterpret_cast<const char*>(data),
                           reinterpret_cast<const char*>(data) + size);
}

}  // namespace tesslet_fuzz

#define TESSLET_FUZZ_QUIET_INIT                        \
  extern "C" int LLVMFuzzerInitialize(int*, char***) { \
    tesslet_fuzz::quietLogging();                      \
    return 0;                                          \
  }                                                    \
  static_assert(true, "")
