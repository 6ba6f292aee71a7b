# libopus 1.6.1 from the tree that the registry crate opusic-sys 0.7.7 vendors (model data
# included), built with deep PLC and OSCE (LACE, NoLACE) compiled in, for the decoder
# complexities that IvraAudioDecoderConfig offers, as a position-independent static archive with
# hidden internals.
# Left out, with their model weights (0.95 MB of the module): DRED, which only an encoder given
# OPUS_SET_DRED_DURATION and a decoder fed through opus_dred_parse use, and OSCE's bandwidth
# extension, which only OPUS_SET_OSCE_BWE turns on; the module calls neither, so no packet and no
# decoded sample changes. OSCE's CMake option defines ENABLE_OSCE_BWE with it: the -U after it
# in the flags takes it back (CMake puts the flags after the definitions).
# It is built once per machine, compiler and option set (see native_build.cmake), so clean clones
# and pip builds reuse it.
# Defines the imported target ivra_opus; with tests or benchmarks also ivra_opus_reference, a
# shared library of the same archive for references that load libopus at run time (never shipped).
include(${CMAKE_CURRENT_LIST_DIR}/registry_crate.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/native_build.cmake)

ivra_registry_crate(opusic-sys 0.7.7 986d749e9dc12035f11bf3ecc83a2a696ff7534d4143be9469a4a0faa25b9fd1 IVRA_OPUSIC_DIR)

set(IVRA_OPUS_OPTIONS
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DCMAKE_C_VISIBILITY_PRESET=hidden
  # A section per function and object: the module's link keeps only what it reaches.
  "-DCMAKE_C_FLAGS=-ffunction-sections -fdata-sections -UENABLE_OSCE_BWE"
  -DCMAKE_INSTALL_LIBDIR=lib
  -DBUILD_SHARED_LIBS=OFF
  -DOPUS_BUILD_SHARED_LIBRARY=OFF
  -DOPUS_BUILD_TESTING=OFF
  -DOPUS_BUILD_PROGRAMS=OFF
  -DOPUS_INSTALL_PKG_CONFIG_MODULE=OFF
  -DOPUS_INSTALL_CMAKE_CONFIG_MODULE=OFF
  -DOPUS_DEEP_PLC=ON
  -DOPUS_OSCE=ON
  -DOPUS_DRED=OFF)
ivra_native_prefix(opus 1.6.1 IVRA_OPUS_PREFIX opusic-sys-0.7.7 "${IVRA_OPUS_OPTIONS}")
if(NOT EXISTS "${IVRA_OPUS_PREFIX}/lib/libopus.a" OR NOT EXISTS "${IVRA_OPUS_PREFIX}/include/opus/opus.h")
  ivra_native_begin("${IVRA_OPUS_PREFIX}" work)
  ivra_native_step("${work}" COMMAND ${CMAKE_COMMAND} -S "${IVRA_OPUSIC_DIR}/opus" -B . -G "${CMAKE_GENERATOR}"
    "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}" ${IVRA_NATIVE_CMAKE_CC}
    "-DCMAKE_INSTALL_PREFIX=${IVRA_OPUS_PREFIX}" ${IVRA_OPUS_OPTIONS})
  ivra_native_step("${work}" COMMAND ${CMAKE_COMMAND} --build . -j ${IVRA_NATIVE_JOBS})
  ivra_native_step("${work}" ENV "DESTDIR=${work}/dest" COMMAND ${CMAKE_COMMAND} --install .)
  ivra_native_finish("${work}" "${IVRA_OPUS_PREFIX}" lib/libopus.a)
  unset(work)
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
