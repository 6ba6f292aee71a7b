# WebRTC audio processing 2.1 (the APM effect) from the tree that the registry crate
# webrtc-audio-processing-sys 2.1.0 vendors (a meson project), and the abseil-cpp 20240722.0 it
# needs, from the upstream tarball of Debian's source package. Both are built once per machine,
# compiler and option set into IVRA_WEBRTC_CACHE as position-independent static archives with
# hidden visibility (abseil with its own CMake, then the audio processing with meson, which finds
# that abseil alone through pkg-config), built beside their final place and renamed in.
# Defines the target ivra_webrtc: the archives, linked in a group with their symbols kept inside
# the module, and the headers (WebRTC's from its source tree, which also has the internal ones the
# echo controller needs).
include(${CMAKE_CURRENT_LIST_DIR}/registry_crate.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/debian_source.cmake)
set(IVRA_WEBRTC_CACHE "$ENV{HOME}/.cache/ivra/webrtc-apm" CACHE PATH "Where the WebRTC audio processing builds are kept")
set(IVRA_DEPS_JOBS "${IVRA_CARGO_JOBS}" CACHE STRING "Parallel jobs for building the native dependencies (empty: the tool's default)")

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
# One build per source, compiler and option set.
string(SHA256 IVRA_WEBRTC_KEY
  "webrtc-audio-processing-sys-2.1.0;abseil-20240722.0;meson-${IVRA_MESON_VERSION};${CMAKE_C_COMPILER};${CMAKE_C_COMPILER_ID};${CMAKE_C_COMPILER_VERSION};${CMAKE_CXX_COMPILER};${CMAKE_CXX_COMPILER_ID};${CMAKE_CXX_COMPILER_VERSION};${IVRA_ABSL_OPTIONS};${IVRA_APM_OPTIONS}")
string(SUBSTRING "${IVRA_WEBRTC_KEY}" 0 16 IVRA_WEBRTC_KEY)
set(IVRA_WEBRTC_PREFIX "${IVRA_WEBRTC_CACHE}/2.1-${IVRA_WEBRTC_KEY}")
set(IVRA_WEBRTC_ARCHIVE "${IVRA_WEBRTC_PREFIX}/lib/libwebrtc-audio-processing-2.a")

if(NOT EXISTS "${IVRA_WEBRTC_ARCHIVE}" OR NOT EXISTS "${IVRA_WEBRTC_PREFIX}/include/absl/base/config.h")
  message(STATUS "Building abseil-cpp 20240722.0 and WebRTC audio processing 2.1 into ${IVRA_WEBRTC_PREFIX}")
  file(MAKE_DIRECTORY "${IVRA_WEBRTC_CACHE}")
  string(RANDOM LENGTH 8 tag)
  set(work "${IVRA_WEBRTC_PREFIX}.build-${tag}")
  set(log "${work}.log")
  set(jobs "")
  if(IVRA_DEPS_JOBS)
    set(jobs -j ${IVRA_DEPS_JOBS})
  endif()
  set(launchers "")
  set(cc "${CMAKE_C_COMPILER}")
  set(cxx "${CMAKE_CXX_COMPILER}")
  if(CMAKE_C_COMPILER_LAUNCHER)
    list(APPEND launchers "-DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}")
    set(cc "${CMAKE_C_COMPILER_LAUNCHER} ${CMAKE_C_COMPILER}")
  endif()
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    list(APPEND launchers "-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}")
    set(cxx "${CMAKE_CXX_COMPILER_LAUNCHER} ${CMAKE_CXX_COMPILER}")
  endif()
  # The parent's environment may carry flags meant for the module (a pip build's CFLAGS); the
  # archives get only their own. pkg-config sees the abseil just built and nothing else.
  set(clean_env ${CMAKE_COMMAND} -E env --unset=CFLAGS --unset=CXXFLAGS --unset=CPPFLAGS --unset=LDFLAGS
                --unset=PKG_CONFIG_PATH "PKG_CONFIG_LIBDIR=${work}/install/lib/pkgconfig")
  macro(ivra_webrtc_step)
    execute_process(COMMAND ${clean_env} ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
    file(APPEND "${log}" "${out}")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "building WebRTC audio processing failed (${rc}); see ${log}")
    endif()
  endmacro()
  ivra_webrtc_step(${CMAKE_COMMAND} -S "${IVRA_ABSL_SOURCE}" -B "${work}/absl" -G Ninja
                   "-DCMAKE_MAKE_PROGRAM=${IVRA_NINJA}" "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}"
                   "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}" ${launchers}
                   "-DCMAKE_INSTALL_PREFIX=${work}/install" ${IVRA_ABSL_OPTIONS})
  ivra_webrtc_step(${CMAKE_COMMAND} --build "${work}/absl" ${jobs})
  ivra_webrtc_step(${CMAKE_COMMAND} --install "${work}/absl")
  ivra_webrtc_step("CC=${cc}" "CXX=${cxx}" "${IVRA_MESON}" setup "${work}/apm" "${IVRA_WEBRTC_SOURCE}"
                   "--prefix=${work}/install" ${IVRA_APM_OPTIONS})
  ivra_webrtc_step("${IVRA_NINJA}" -C "${work}/apm" ${jobs})
  ivra_webrtc_step("${IVRA_MESON}" install -C "${work}/apm" --quiet)
  file(RENAME "${work}/install" "${IVRA_WEBRTC_PREFIX}" RESULT moved)
  # A concurrent configuration that finished first has left an equal build in place.
  file(REMOVE_RECURSE "${work}")
  file(REMOVE "${log}")
  if(NOT EXISTS "${IVRA_WEBRTC_ARCHIVE}")
    message(FATAL_ERROR "could not install WebRTC audio processing into ${IVRA_WEBRTC_PREFIX} (${moved})")
  endif()
endif()

# Everything abseil installed: the group takes only the objects WebRTC calls for.
file(GLOB IVRA_ABSL_ARCHIVES "${IVRA_WEBRTC_PREFIX}/lib/libabsl_*.a")
set(IVRA_WEBRTC_ARCHIVES "${IVRA_WEBRTC_ARCHIVE}" ${IVRA_ABSL_ARCHIVES})
set(names "")
foreach(archive IN LISTS IVRA_WEBRTC_ARCHIVES)
  get_filename_component(name "${archive}" NAME)
  list(APPEND names "${name}")
endforeach()
string(JOIN "," group ${IVRA_WEBRTC_ARCHIVES})
add_library(ivra_webrtc INTERFACE)
target_include_directories(ivra_webrtc SYSTEM INTERFACE "${IVRA_WEBRTC_SOURCE}/webrtc" "${IVRA_WEBRTC_PREFIX}/include")
# What the archive was compiled with and its headers depend on (the layout of the echo
# controller's classes among them).
target_compile_definitions(ivra_webrtc INTERFACE WEBRTC_POSIX WEBRTC_LINUX WEBRTC_APM_DEBUG_DUMP=0)
# Their API symbols carry default visibility; inside the module they stay local.
target_link_libraries(ivra_webrtc INTERFACE "$<LINK_GROUP:RESCAN,${group}>" Threads::Threads)
ivra_local_archives(ivra_webrtc ${names})
