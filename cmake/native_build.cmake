# Native dependencies built from pinned sources once per machine, compiler and option set, into
# IVRA_NATIVE_CACHE/<name>/<version>-<key> (key: a hash of the compiler and of everything that
# shapes the build), so clean clones, the dev and wheel trees and pip builds share one build. A
# dependency is built and installed beside its final place and renamed into it, so a concurrent
# configuration never sees half an installation; the one that loses the race drops its copy.
#
#   ivra_native_prefix(<name> <version> <out_var> [CXX] <key parts>...)   CXX: C++ is compiled too
#   ivra_native_begin(<prefix> <work_var>)        the scratch directory of a build (its build/ is the cwd)
#   ivra_native_step(<work> [ENV <var=value>...] COMMAND <command>...)
#   ivra_native_finish(<work> <prefix> <file>)    moves <work>/dest<prefix> into <prefix>, checks <file>
#
# IVRA_NATIVE_CC and IVRA_NATIVE_CXX are the compiler commands (launcher included) for build
# systems that take them as CC and CXX; IVRA_NATIVE_CMAKE_CC and IVRA_NATIVE_CMAKE_CXX give them
# to a CMake project.
# A step runs with the flags meant for the module (a pip build's CFLAGS, LDFLAGS, ...) removed and
# with pkg-config seeing only what the ENV arguments give it, so nothing of the system's -dev
# packages leaks in.
set(IVRA_NATIVE_CACHE "$ENV{HOME}/.cache/ivra" CACHE PATH "Where the native dependency builds are kept")
set(IVRA_DEPS_JOBS "${IVRA_CARGO_JOBS}" CACHE STRING "Parallel jobs for building the native dependencies (empty: one per logical core)")
find_program(IVRA_MAKE NAMES gmake make REQUIRED)
find_program(IVRA_PATCH patch REQUIRED)

# The compiler commands of the configuration.
set(IVRA_NATIVE_CC "${CMAKE_C_COMPILER}")
set(IVRA_NATIVE_CMAKE_CC "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}")
if(CMAKE_C_COMPILER_LAUNCHER)
  list(JOIN CMAKE_C_COMPILER_LAUNCHER " " launcher)
  set(IVRA_NATIVE_CC "${launcher} ${CMAKE_C_COMPILER}")
  list(APPEND IVRA_NATIVE_CMAKE_CC "-DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}")
endif()
set(IVRA_NATIVE_CXX "${CMAKE_CXX_COMPILER}")
set(IVRA_NATIVE_CMAKE_CXX "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}")
if(CMAKE_CXX_COMPILER_LAUNCHER)
  list(JOIN CMAKE_CXX_COMPILER_LAUNCHER " " launcher)
  set(IVRA_NATIVE_CXX "${launcher} ${CMAKE_CXX_COMPILER}")
  list(APPEND IVRA_NATIVE_CMAKE_CXX "-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}")
endif()
unset(launcher)
# Position-independent, hidden, and one section per function and object so that the module's
# --gc-sections drops what nothing calls.
set(IVRA_NATIVE_CFLAGS "-O2 -fPIC -fvisibility=hidden -ffunction-sections -fdata-sections")
if(IVRA_DEPS_JOBS)
  set(IVRA_NATIVE_JOBS "${IVRA_DEPS_JOBS}")
else()
  cmake_host_system_information(RESULT IVRA_NATIVE_JOBS QUERY NUMBER_OF_LOGICAL_CORES)
endif()

function(ivra_native_prefix name version out_var)
  # The compilers by their real files, so that cc and gcc (what pip's build is given) share a build.
  file(REAL_PATH "${CMAKE_C_COMPILER}" compiler)
  set(parts "${ARGN}")
  if(ARGC GREATER 3 AND ARGV3 STREQUAL "CXX")
    list(REMOVE_AT parts 0)
    file(REAL_PATH "${CMAKE_CXX_COMPILER}" cxx)
    string(APPEND compiler ";${cxx};${CMAKE_CXX_COMPILER_ID};${CMAKE_CXX_COMPILER_VERSION}")
  endif()
  string(SHA256 key "${name}-${version};${compiler};${CMAKE_C_COMPILER_ID};${CMAKE_C_COMPILER_VERSION};${CMAKE_AR};${parts}")
  string(SUBSTRING "${key}" 0 16 key)
  set(${out_var} "${IVRA_NATIVE_CACHE}/${name}/${version}-${key}" PARENT_SCOPE)
endfunction()

function(ivra_native_begin prefix work_var)
  get_filename_component(parent "${prefix}" DIRECTORY)
  get_filename_component(leaf "${prefix}" NAME)
  get_filename_component(name "${parent}" NAME)
  string(RANDOM LENGTH 8 tag)
  set(work "${parent}/${leaf}.build-${tag}")
  file(MAKE_DIRECTORY "${work}/build")
  message(STATUS "Building ${name} ${leaf} (log: ${work}.log)")
  set(${work_var} "${work}" PARENT_SCOPE)
endfunction()

function(ivra_native_step work)
  cmake_parse_arguments(PARSE_ARGV 1 S "" "" "ENV;COMMAND")
  list(JOIN S_COMMAND " " shown)
  file(APPEND "${work}.log" "\n==> ${shown}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=CFLAGS --unset=CXXFLAGS --unset=CPPFLAGS --unset=LDFLAGS
            --unset=LIBS --unset=MAKEFLAGS --unset=DESTDIR "PKG_CONFIG_PATH=" "PKG_CONFIG_LIBDIR=/nonexistent"
            ${S_ENV} ${S_COMMAND}
    WORKING_DIRECTORY "${work}/build"
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  file(APPEND "${work}.log" "${out}")
  if(NOT rc EQUAL 0)
    string(LENGTH "${out}" n)
    if(n GREATER 3000)
      math(EXPR start "${n} - 3000")
      string(SUBSTRING "${out}" ${start} -1 out)
    endif()
    message(FATAL_ERROR "${shown} failed (${rc}) in ${work}/build; the full log is ${work}.log:\n${out}")
  endif()
endfunction()

function(ivra_native_finish work prefix file)
  if(NOT EXISTS "${work}/dest${prefix}/${file}")
    message(FATAL_ERROR "the build in ${work} installed no ${file}; see ${work}.log")
  endif()
  file(RENAME "${work}/dest${prefix}" "${prefix}" RESULT moved)
  # A concurrent configuration that finished first has left an equal build in place.
  file(REMOVE_RECURSE "${work}")
  file(REMOVE "${work}.log")
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "could not install ${prefix} (${moved})")
  endif()
endfunction()
