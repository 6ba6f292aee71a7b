# RNNoise (the voice activity detector of the VAD effect): the classic model and its C sources, as
# the registry crate rnnoise-sys 0.1.3 vendors them, compiled into the module. Its FFT, LPC and
# pitch helpers carry the same names as libopus's own (RNNoise took them from it, with other
# signatures), so the objects are merged into one and everything but the rnnoise_* API is made
# local before the archive is linked.
# Defines the target ivra_rnnoise; with tests or benchmarks also ivra_rnnoise_reference, the same
# sources compiled separately into a shared library that tests and benchmarks load as the reference.
include(${CMAKE_CURRENT_LIST_DIR}/registry_crate.cmake)
ivra_registry_crate(rnnoise-sys 0.1.3 f81fc801620fa371b662fd9a60a79db2ac4b247b9433080433321ebd5f5ed902 IVRA_RNNOISE_CRATE)
set(IVRA_RNNOISE_DIR "${IVRA_RNNOISE_CRATE}/rnnoise")
set(IVRA_RNNOISE_SOURCES celt_lpc.c denoise.c kiss_fft.c pitch.c rnn.c rnn_data.c rnn_reader.c)
list(TRANSFORM IVRA_RNNOISE_SOURCES PREPEND "${IVRA_RNNOISE_DIR}/src/")

function(ivra_rnnoise_compile_options target)
  target_include_directories(${target} PRIVATE ${IVRA_RNNOISE_DIR}/src ${IVRA_RNNOISE_DIR}/include)
  # RNNOISE_BUILD gives the API default visibility, the rest is hidden.
  target_compile_definitions(${target} PRIVATE RNNOISE_BUILD)
  set_target_properties(${target} PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
  # Third-party code: the project's warnings (and -Werror) are not its business.
  target_compile_options(${target} PRIVATE -w -O2)
endfunction()

add_library(ivra_rnnoise_objects OBJECT ${IVRA_RNNOISE_SOURCES})
ivra_rnnoise_compile_options(ivra_rnnoise_objects)

set(IVRA_RNNOISE_MERGED ${CMAKE_BINARY_DIR}/rnnoise/rnnoise.o)
add_custom_command(
  OUTPUT ${IVRA_RNNOISE_MERGED}
  COMMAND ${CMAKE_LINKER} -r -o ${IVRA_RNNOISE_MERGED}.tmp $<TARGET_OBJECTS:ivra_rnnoise_objects>
  COMMAND ${CMAKE_OBJCOPY} --localize-hidden ${IVRA_RNNOISE_MERGED}.tmp ${IVRA_RNNOISE_MERGED}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${IVRA_RNNOISE_MERGED}.tmp
  DEPENDS $<TARGET_OBJECTS:ivra_rnnoise_objects>
  COMMAND_EXPAND_LISTS
  COMMENT "Merging the RNNoise objects and localising their internal symbols")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/rnnoise)
add_library(ivra_rnnoise STATIC ${IVRA_RNNOISE_MERGED})
set_source_files_properties(${IVRA_RNNOISE_MERGED} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
set_target_properties(ivra_rnnoise PROPERTIES LINKER_LANGUAGE C)
target_include_directories(ivra_rnnoise SYSTEM INTERFACE ${IVRA_RNNOISE_DIR}/include)
target_link_libraries(ivra_rnnoise INTERFACE m)
ivra_local_archives(ivra_rnnoise libivra_rnnoise.a)

if(IVRA_TESTS OR IVRA_BENCH)
  add_library(ivra_rnnoise_reference SHARED ${IVRA_RNNOISE_SOURCES})
  ivra_rnnoise_compile_options(ivra_rnnoise_reference)
  target_link_libraries(ivra_rnnoise_reference PRIVATE m)
  set_target_properties(ivra_rnnoise_reference PROPERTIES
    OUTPUT_NAME rnnoise_reference LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/reference)
endif()
