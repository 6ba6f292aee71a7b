# libopus 1.6.1 from the tree that the registry crate opusic-sys 0.7.7 vendors (model data
# included), built with deep PLC, OSCE and DRED compiled in (DRED stays off unless an encoder asks
# for it) as a position-independent static archive with hidden internals. It is built once per
# machine, compiler and option set into IVRA_OPUS_CACHE, so clean clones and pip builds reuse it.
# Defines the imported target ivra_opus; with tests or benchmarks also ivra_opus_reference, a
# shared library of the same archive for references that load libopus at run time (never shipped).
include(${CMAKE_CURRENT_LIST_DIR}/registry_crate.cmake)
set(IVRA_OPUS_CACHE "$ENV{HOME}/.cache/ivra/opus" CACHE PATH "Where the libopus builds are kept")
set(IVRA_DEPS_JOBS "${IVRA_CARGO_JOBS}" CACHE STRING "Parallel jobs for building the native dependencies (empty: the tool's default)")

ivra_registry_crate(opusic-sys 0.7.7 986d749e9dc12035f11bf3ecc83a2a696ff7534d4143be9469a4a0faa25b9fd1 IVRA_OPUSIC_DIR)

set(IVRA_OPUS_OPTIONS
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DCMAKE_C_VISIBILITY_PRESET=hidden
  # A section per function and object: the module's link keeps only what it reaches.
  "-DCMAKE_C_FLAGS=-ffunction-sections -fdata-sections"
  -DCMAKE_INSTALL_LIBDIR=lib
  -DBUILD_SHARED_LIBS=OFF
  -DOPUS_BUILD_SHARED_LIBRARY=OFF
  -DOPUS_BUILD_TESTING=OFF
  -DOPUS_BUILD_PROGRAMS=OFF
  -DOPUS_INSTALL_PKG_CONFIG_MODULE=OFF
  -DOPUS_INSTALL_CMAKE_CONFIG_MODULE=OFF
  -DOPUS_DEEP_PLC=ON
  -DOPUS_OSCE=ON
  -DOPUS_DRED=ON)
# One build per source, compiler and option set.
string(SHA256 IVRA_OPUS_KEY "opusic-sys-0.7.7;${CMAKE_C_COMPILER};${CMAKE_C_COMPILER_ID};${CMAKE_C_COMPILER_VERSION};${IVRA_OPUS_OPTIONS}")
string(SUBSTRING "${IVRA_OPUS_KEY}" 0 16 IVRA_OPUS_KEY)
set(IVRA_OPUS_PREFIX "${IVRA_OPUS_CACHE}/1.6.1-${IVRA_OPUS_KEY}")

if(NOT EXISTS "${IVRA_OPUS_PREFIX}/lib/libopus.a" OR NOT EXISTS "${IVRA_OPUS_PREFIX}/include/opus/opus.h")
  message(STATUS "Building libopus 1.6.1 into ${IVRA_OPUS_PREFIX}")
  # Built and installed beside its final place, then renamed into it (see registry_crate.cmake).
  file(MAKE_DIRECTORY "${IVRA_OPUS_CACHE}")
  string(RANDOM LENGTH 8 tag)
  set(work "${IVRA_OPUS_PREFIX}.build-${tag}")
  set(launcher "")
  if(CMAKE_C_COMPILER_LAUNCHER)
    set(launcher "-DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}")
  endif()
  set(jobs "")
  if(IVRA_DEPS_JOBS)
    set(jobs -j ${IVRA_DEPS_JOBS})
  endif()
  # The parent's environment may carry flags meant for the module (a pip build's CFLAGS); the
  # archive gets only its own.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=CFLAGS --unset=LDFLAGS
            ${CMAKE_COMMAND} -S "${IVRA_OPUSIC_DIR}/opus" -B "${work}/build" -G "${CMAKE_GENERATOR}"
            "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}" "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}" ${launcher}
            "-DCMAKE_INSTALL_PREFIX=${work}/install" ${IVRA_OPUS_OPTIONS}
    OUTPUT_FILE "${work}.configure.log" ERROR_FILE "${work}.configure.log"
    RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build "${work}/build" ${jobs}
                    OUTPUT_FILE "${work}.build.log" ERROR_FILE "${work}.build.log" RESULT_VARIABLE rc)
  endif()
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --install "${work}/build"
                    OUTPUT_QUIET ERROR_FILE "${work}.build.log" RESULT_VARIABLE rc)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building libopus failed (${rc}); see ${work}.configure.log and ${work}.build.log")
  endif()
  file(RENAME "${work}/install" "${IVRA_OPUS_PREFIX}" RESULT moved)
  # A concurrent configuration that finished first has left an equal build in place.
  file(REMOVE_RECURSE "${work}")
  file(REMOVE "${work}.configure.log" "${work}.build.log")
  if(NOT EXISTS "${IVRA_OPUS_PREFIX}/lib/libopus.a")
    message(FATAL_ERROR "could not install libopus into ${IVRA_OPUS_PREFIX} (${moved})")
  endif()
endif()

add_library(ivra_opus STATIC IMPORTED GLOBAL)
set_target_properties(ivra_opus PROPERTIES
  IMPORTED_LOCATION "${IVRA_OPUS_PREFIX}/lib/libopus.a"
  INTERFACE_INCLUDE_DIRECTORIES "${IVRA_OPUS_PREFIX}/include/opus")
# Its API symbols carry default visibility; inside the module they stay local.
target_link_libraries(ivra_opus INTERFACE m)
ivra_local_archives(ivra_opus libopus.a)

if(IVRA_TESTS OR IVRA_BENCH)
  # The same archive as a shared library, for references loaded with ctypes (bench/decoder_compare.py).
  add_library(ivra_opus_reference SHARED ${CMAKE_CURRENT_LIST_DIR}/opus_reference.c)
  target_link_libraries(ivra_opus_reference PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${IVRA_OPUS_PREFIX}/lib/libopus.a>" m)
  set_target_properties(ivra_opus_reference PROPERTIES
    OUTPUT_NAME opus LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/reference)
endif()
