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
