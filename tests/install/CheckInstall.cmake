# Run with cmake -P. Installs BUILD_DIR into WORK_DIR/prefix, then builds and
# runs the examples from SOURCE_DIR/examples against that prefix only.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# 1. find_package(tesslet) from a separate CMake project.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/cmake-build -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
file(GLOB examples ${SOURCE_DIR}/examples/*.cpp)
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
foreach(src IN LISTS examples)
  get_filename_component(name ${src} NAME_WE)
  run(${WORK_DIR}/cmake-build/${name})
endforeach()

# 1b. The package sets a lowest C++ level, not the level: one example built as
#     C++20 stays C++20, and built as C++14 it is raised to C++17.
set(level_example ${SOURCE_DIR}/examples/values.cpp)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/language-level -B ${WORK_DIR}/level-build
    -G Ninja -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DEXAMPLE=${level_example})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/level-build)
run(${WORK_DIR}/level-build/example_cxx20)
run(${WORK_DIR}/level-build/example_cxx14)

# 2. Plain pkg-config: its flags alone must compile and link each example.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs tesslet
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know tesslet")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
foreach(src IN LISTS examples)
  get_filename_component(name ${src} NAME_WE)
  run(${CXX} ${src} -o ${WORK_DIR}/${name}-pc ${flags})
  run(${WORK_DIR}/${name}-pc)
endforeach()

# 2b. The pkg-config flags leave the application's own -std alone.
run(${CXX} -std=c++20 -DEXPECTED_CPLUSPLUS=202002L ${level_example}
    ${SOURCE_DIR}/tests/install/language-level/LanguageLevel.cpp -o ${WORK_DIR}/example-cxx20-pc
    ${flags})
run(${WORK_DIR}/example-cxx20-pc)
