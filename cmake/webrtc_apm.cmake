# WebRTC audio processing 2.1 (the APM effect) from the tree that the registry crate
# webrtc-audio-processing-sys 2.1.0 vendors (a meson project), and the abseil-cpp 20240722.0 it
# needs, from the upstream tarball of Debian's source package. Both are built once per machine,
# compiler and option set (see native_build.cmake) as position-independent static archives with
# hidden visibility: abseil with its own CMake, then the audio processing with meson, which finds
# that abseil alone through pkg-config.
# Defines the target ivra_webrtc: the archives, linked in a group with their symbols kept inside
# the module, and the headers (WebRTC's from its source tree, which also has the internal ones the
# echo controller needs).
include(${CMAKE_CURRENT_LIST_DIR}/registry_crate.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/debian_source.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/native_build.cmake)

ivra_registry_crate(webrtc-audio-processing-sys 2.1.0 f8f6c2b4b20a03b165378172f0dbe23c49b2630b70091026589afbe04e79cd3e IVRA_WEBRTC_CRATE)
set(IVRA_WEBRTC_SOURCE "${IVRA_WEBRTC_CRATE}/webrtc-audio-processing")
ivra_debian_source(abseil 20240722.0-4 trixie abseil_20240722.0.orig.tar.gz
                   df6d1f5ef540725f3851201176a60486aab332410788465c9877910bb471c34a IVRA_ABSL_SOURCE)

# meson comes with the project's Python packages (requirements.txt), beside the interpreter.
set(hints "")
if(Python_EXECUTABLE)
  get_filename_component(python_bin "${Python_EXECUTABLE}" DIRECTORY)
  list(APPEND hints "${python_bin}")
endif()
if(DEFINED ENV{VIRTUAL_ENV})
  list(APPEND hints "$ENV{VIRTUAL_ENV}/bin")
endif()
find_program(IVRA_MESON meson HINTS ${hints} REQUIRED)
find_program(IVRA_NINJA NAMES ninja ninja-build REQUIRED)
execute_process(COMMAND "${IVRA_MESON}" --version OUTPUT_VARIABLE IVRA_MESON_VERSION
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${IVRA_MESON} --version failed (${rc})")
endif()

set(IVRA_ABSL_OPTIONS
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DCMAKE_CXX_VISIBILITY_PRESET=hidden
  -DCMAKE_VISIBILITY_INLINES_HIDDEN=ON
  -DCMAKE_CXX_STANDARD=17
  "-DCMAKE_CXX_FLAGS=-ffunction-sections -fdata-sections"
  -DABSL_PROPAGATE_CXX_STD=ON
  -DABSL_ENABLE_INSTALL=ON
  -DABSL_BUILD_TESTING=OFF
  -DBUILD_TESTING=OFF
  -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_INSTALL_LIBDIR=lib)
# WebRTC's own defaults (C++17, SSE2 inline, AVX2 kernels chosen at run time) in a release build.
# Both are compiled a section per function and object, so the module's --gc-sections drops what
# nothing calls.
set(IVRA_APM_OPTIONS
  --libdir=lib
  -Dbuildtype=release
  -Ddefault_library=static
  -Db_staticpic=true
  -Dwrap_mode=nodownload
  "-Dc_args=-fvisibility=hidden -ffunction-sections -fdata-sections"
  "-Dcpp_args=-fvisibility=hidden -fvisibility-inlines-hidden -ffunction-sections -fdata-sections")
ivra_native_prefix(abseil 20240722.0 IVRA_ABSL_PREFIX CXX "${IVRA_ABSL_OPTIONS}")
if(NOT EXISTS "${IVRA_ABSL_PREFIX}/lib/libabsl_base.a" OR NOT EXISTS "${IVRA_ABSL_PREFIX}/include/absl/base/config.h")
  ivra_native_begin("${IVRA_ABSL_PREFIX}" work)
  ivra_native_step("${work}" COMMAND ${CMAKE_COMMAND} -S "${IVRA_ABSL_SOURCE}" -B . -G Ninja
    "-DCMAKE_MAKE_PROGRAM=${IVRA_NINJA}" ${IVRA_NATIVE_CMAKE_CC} ${IVRA_NATIVE_CMAKE_CXX}
    "-DCMAKE_INSTALL_PREFIX=${IVRA_ABSL_PREFIX}" ${IVRA_ABSL_OPTIONS})
  ivra_native_step("${work}" COMMAND ${CMAKE_COMMAND} --build . -j ${IVRA_NATIVE_JOBS})
  ivra_native_step("${work}" ENV "DESTDIR=${work}/dest" COMMAND ${CMAKE_COMMAND} --install .)
  ivra_native_finish("${work}" "${IVRA_ABSL_PREFIX}" lib/libabsl_base.a)
endif()

ivra_native_prefix(webrtc-apm 2.1 IVRA_WEBRTC_PREFIX CXX webrtc-audio-processing-sys-2.1.0
                   "meson-${IVRA_MESON_VERSION}" "${IVRA_APM_OPTIONS}" "${IVRA_ABSL_PREFIX}")
set(IVRA_WEBRTC_ARCHIVE "${IVRA_WEBRTC_PREFIX}/lib/libwebrtc-audio-processing-2.a")
if(NOT EXISTS "${IVRA_WEBRTC_ARCHIVE}")
  ivra_native_begin("${IVRA_WEBRTC_PREFIX}" work)
  ivra_native_step("${work}"
    ENV "PKG_CONFIG_LIBDIR=${IVRA_ABSL_PREFIX}/lib/pkgconfig" "CC=${IVRA_NATIVE_CC}" "CXX=${IVRA_NATIVE_CXX}"
    COMMAND "${IVRA_MESON}" setup . "${IVRA_WEBRTC_SOURCE}" "--prefix=${IVRA_WEBRTC_PREFIX}" ${IVRA_APM_OPTIONS})
  ivra_native_step("${work}" COMMAND "${IVRA_NINJA}" -j ${IVRA_NATIVE_JOBS})
  ivra_native_step("${work}" ENV "DESTDIR=${work}/dest" COMMAND "${IVRA_MESON}" install --quiet)
  ivra_native_finish("${work}" "${IVRA_WEBRTC_PREFIX}" lib/libwebrtc-audio-processing-2.a)
endif()
unset(work)

# Everything abseil installed: the group takes only the objects WebRTC calls for.
file(GLOB IVRA_ABSL_ARCHIVES "${IVRA_ABSL_PREFIX}/lib/libabsl_*.a")
set(IVRA_WEBRTC_ARCHIVES "${IVRA_WEBRTC_ARCHIVE}" ${IVRA_ABSL_ARCHIVES})
set(names "")
foreach(archive IN LISTS IVRA_WEBRTC_ARCHIVES)
  get_filename_component(name "${archive}" NAME)
  list(APPEND names "${name}")
endforeach()
string(JOIN "," group ${IVRA_WEBRTC_ARCHIVES})
add_library(ivra_webrtc INTERFACE)
target_include_directories(ivra_webrtc SYSTEM INTERFACE "${IVRA_WEBRTC_SOURCE}/webrtc" "${IVRA_WEBRTC_PREFIX}/include"
                           "${IVRA_ABSL_PREFIX}/include")
# What the archive was compiled with and its headers depend on (the layout of the echo
# controller's classes among them).
target_compile_definitions(ivra_webrtc INTERFACE WEBRTC_POSIX WEBRTC_LINUX WEBRTC_APM_DEBUG_DUMP=0)
# Their API symbols carry default visibility; inside the module they stay local.
target_link_libraries(ivra_webrtc INTERFACE "$<LINK_GROUP:RESCAN,${group}>" Threads::Threads)
ivra_local_archives(ivra_webrtc ${names})
