# libsamplerate 0.2.2 (the resampler) from the upstream tarball of Debian's source package, built
# once (see native_build.cmake) as a position-independent static archive with hidden symbols. Only
# the converter the module uses, the medium-quality sinc, is compiled in with its coefficients: the
# best-quality one's table alone is 1.3 MB. Defines the imported target ivra_samplerate.
include(${CMAKE_CURRENT_LIST_DIR}/debian_source.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/native_build.cmake)
ivra_debian_source(libsamplerate 0.2.2-3 bookworm libsamplerate_0.2.2.orig.tar.gz
  16e881487f184250deb4fcb60432d7556ab12cb58caea71ef23960aec6c0405a IVRA_SAMPLERATE_SOURCE)

set(IVRA_SAMPLERATE_OPTIONS -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DCMAKE_C_VISIBILITY_PRESET=hidden -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF
  -DBUILD_TESTING=OFF -DLIBSAMPLERATE_EXAMPLES=OFF -DLIBSAMPLERATE_INSTALL=ON
  -DLIBSAMPLERATE_ENABLE_SINC_FAST_CONVERTER=OFF -DLIBSAMPLERATE_ENABLE_SINC_MEDIUM_CONVERTER=ON
  -DLIBSAMPLERATE_ENABLE_SINC_BEST_CONVERTER=OFF)
ivra_native_prefix(samplerate 0.2.2 IVRA_SAMPLERATE_PREFIX "${IVRA_SAMPLERATE_OPTIONS}" "${IVRA_NATIVE_CFLAGS}")
if(NOT EXISTS "${IVRA_SAMPLERATE_PREFIX}/lib/libsamplerate.a")
  ivra_native_begin("${IVRA_SAMPLERATE_PREFIX}" work)
  ivra_native_step("${work}" COMMAND ${CMAKE_COMMAND} -S "${IVRA_SAMPLERATE_SOURCE}" -B . -G "${CMAKE_GENERATOR}"
    "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}" ${IVRA_NATIVE_CMAKE_CC}
    "-DCMAKE_AR=${CMAKE_AR}" "-DCMAKE_RANLIB=${CMAKE_RANLIB}" "-DCMAKE_C_FLAGS=${IVRA_NATIVE_CFLAGS}"
    "-DCMAKE_INSTALL_PREFIX=${IVRA_SAMPLERATE_PREFIX}" ${IVRA_SAMPLERATE_OPTIONS})
  ivra_native_step("${work}" COMMAND ${CMAKE_COMMAND} --build . -j ${IVRA_NATIVE_JOBS})
  ivra_native_step("${work}" ENV "DESTDIR=${work}/dest" COMMAND ${CMAKE_COMMAND} --install .)
  ivra_native_finish("${work}" "${IVRA_SAMPLERATE_PREFIX}" lib/libsamplerate.a)
  unset(work)
endif()

add_library(ivra_samplerate STATIC IMPORTED GLOBAL)
set_target_properties(ivra_samplerate PROPERTIES
  IMPORTED_LOCATION "${IVRA_SAMPLERATE_PREFIX}/lib/libsamplerate.a"
  INTERFACE_INCLUDE_DIRECTORIES "${IVRA_SAMPLERATE_PREFIX}/include")
target_link_libraries(ivra_samplerate INTERFACE m)
ivra_local_archives(ivra_samplerate libsamplerate.a)
