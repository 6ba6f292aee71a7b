# The voice isolation runtime: a Rust static library (src/media/vi_runtime) built by cargo on
# every build (a no-op when nothing changed). Its target directory lies outside the
# build tree, so clean clones and pip builds on the same machine reuse the compiled dependencies;
# the library is copied into the build tree so that each build links its own sources.
# Defines the imported target ivra_vi_runtime.
find_program(IVRA_CARGO cargo HINTS "$ENV{HOME}/.cargo/bin" REQUIRED)
set(IVRA_CARGO_TARGET_DIR "$ENV{HOME}/.cache/ivra/cargo-target" CACHE PATH "cargo target directory of the voice isolation runtime")
set(IVRA_CARGO_JOBS "" CACHE STRING "cargo build jobs (empty: cargo's default)")
set(crate "${CMAKE_SOURCE_DIR}/src/media/vi_runtime")
# Release builds (wheels, pip, benchmarks) take the crate's size-optimised "dist" profile, whose
# whole-program link takes minutes; the other builds take "release", quick to rebuild.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(profile dist)
else()
  set(profile release)
endif()
set(built "${IVRA_CARGO_TARGET_DIR}/${profile}/libvi_runtime.a")
set(linked "${CMAKE_BINARY_DIR}/vi_runtime/libvi_runtime.a")
# cargo and the copy run under one lock on the shared target directory (vi_runtime_build.cmake).
add_custom_target(ivra_vi_runtime_build
  COMMAND ${CMAKE_COMMAND} "-DCARGO=${IVRA_CARGO}" "-DTARGET_DIR=${IVRA_CARGO_TARGET_DIR}" "-DPROFILE=${profile}"
          "-DMANIFEST=${crate}/Cargo.toml" "-DBUILT=${built}" "-DLINKED=${linked}" "-DJOBS=${IVRA_CARGO_JOBS}"
          -P ${CMAKE_CURRENT_LIST_DIR}/vi_runtime_build.cmake
  BYPRODUCTS ${linked}
  COMMENT "Building the voice isolation runtime (cargo)"
  USES_TERMINAL
  VERBATIM)
add_library(ivra_vi_runtime STATIC IMPORTED GLOBAL)
set_target_properties(ivra_vi_runtime PROPERTIES
  IMPORTED_LOCATION ${linked}
  INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/src)
# What Rust's standard library needs from the system; the crate's symbols stay inside the module.
# Some of tract's assembly kernels carry no .note.GNU-stack section, which would otherwise ask for
# an executable stack: -z noexecstack keeps the stack non-executable.
target_link_libraries(ivra_vi_runtime INTERFACE Threads::Threads ${CMAKE_DL_LIBS} m gcc_s "-Wl,-z,noexecstack")
ivra_local_archives(ivra_vi_runtime libvi_runtime.a)
add_dependencies(ivra_vi_runtime ivra_vi_runtime_build)
