# TESSLET_SANITIZE applies sanitizers to everything built in this tree (the
# library, the launcher, tests, benchmarks and tools), so that instrumented
# and uninstrumented code never mix.
if(TESSLET_SANITIZE)
  string(REPLACE "," ";" _tesslet_sanitizers "${TESSLET_SANITIZE}")
  foreach(_s IN LISTS _tesslet_sanitizers)
    if(NOT _s MATCHES "^(address|undefined|thread|leak)$")
      message(FATAL_ERROR "TESSLET_SANITIZE: unknown sanitizer '${_s}'")
    endif()
  endforeach()
  if("thread" IN_LIST _tesslet_sanitizers AND "address" IN_LIST _tesslet_sanitizers)
    message(FATAL_ERROR "TESSLET_SANITIZE: thread and address cannot be combined")
  endif()
  add_compile_options(-fsanitize=${TESSLET_SANITIZE} -fno-omit-frame-pointer -g)
  if("undefined" IN_LIST _tesslet_sanitizers)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  add_link_options(-fsanitize=${TESSLET_SANITIZE})
  # asio's handler allocator uses std::atomic_thread_fence, which GCC's
  # ThreadSanitizer does not model; GCC says so (-Wtsan) in every file that
  # includes asio, our WebSocket sources and the test push server among them.
  if("thread" IN_LIST _tesslet_sanitizers AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()

# Fuzzing builds instrument everything for coverage; the fuzz targets link the
# libFuzzer driver themselves.
if(TESSLET_BUILD_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
