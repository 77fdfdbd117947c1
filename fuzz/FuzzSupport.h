// Shared by the fuzz targets: logging silenced once at start-up (the library's
// exceptions log when they are made, and a fuzzer makes millions of them),
// a check that turns a broken invariant into a crash libFuzzer reports, a
// step runner that lets the library refuse bad bytes, and the read-back check
// every operation body goes through.
#pragma once

#include <tesslet/Config.h>
#include <tesslet/TessletException.h>

#include <cstdlib>
#include <vector>

#include "core/Unpacker.h"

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

// Runs one reading of the input. A refusal (a decoding failure or one of the
// library's exceptions) is a correct answer to bad bytes; anything else
// escapes and libFuzzer reports it.
template <typename Step>
void attempt(Step&& step) {
  try {
    step();
  } catch (const tesslet::DecodingException&) {
  } catch (const tesslet::TessletException&) {
  }
}

// Reads input as an operation body with create (bytes -> shared operation),
// exercises it, and checks that what it packs reads back to the same bytes.
// Returns the operation read; a refusal propagates.
template <typename Create>
auto readBody(Create create, const std::vector<char>& input) {
  const auto operation = create(input);
  operation->doSize();
  operation->toString();
  const std::vector<char> once = operation->doPack();
  check(create(once)->doPack() == once);
  return operation;
}

}  // namespace tesslet_fuzz

#define TESSLET_FUZZ_QUIET_INIT                        \
  extern "C" int LLVMFuzzerInitialize(int*, char***) { \
    tesslet_fuzz::quietLogging();                      \
    return 0;                                          \
  }                                                    \
  static_assert(true, "")
