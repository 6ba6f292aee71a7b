# Script mode (cmake -P), the build step of the voice isolation runtime: cargo build, then the
# library into the build tree, both under one lock on the shared target directory. Checkouts on one
# machine share that directory, and cargo writes every checkout's library to the same file, so
# without the lock a build in another checkout could replace it between cargo and the copy.
# cargo also keeps one fingerprint of the crate for all checkouts, with its sources named relative to
# the crate: a checkout whose sources differ but are older than the library built from another
# checkout reads as up to date. So the hash of the sources the library was last built from is kept
# beside it, and the crate's own artifacts are cleaned when this checkout's sources hash differently.
# Inputs: CARGO, TARGET_DIR, PROFILE, MANIFEST, BUILT, LINKED, JOBS (may be empty).
file(MAKE_DIRECTORY "${TARGET_DIR}")
file(LOCK "${TARGET_DIR}/.ivra-build.lock" GUARD PROCESS TIMEOUT 3600 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "could not lock ${TARGET_DIR}: ${locked}")
endif()
get_filename_component(crate "${MANIFEST}" DIRECTORY)
file(GLOB_RECURSE sources "${crate}/src/*")
list(SORT sources)
set(digest "${PROFILE}")
foreach(f "${MANIFEST}" "${crate}/Cargo.lock" ${sources})
  file(RELATIVE_PATH name "${crate}" "${f}")
  file(SHA256 "${f}" sum)
  string(APPEND digest " ${name}=${sum}")
endforeach()
string(SHA256 digest "${digest}")
set(stamp "${TARGET_DIR}/${PROFILE}/.ivra-vi-runtime-sources")
set(last "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" last)
endif()
if(NOT last STREQUAL digest)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "CARGO_TARGET_DIR=${TARGET_DIR}"
            "${CARGO}" clean --profile ${PROFILE} --quiet -p vi_runtime --manifest-path "${MANIFEST}"
    RESULT_VARIABLE rv)
  if(NOT rv EQUAL 0)
    message(FATAL_ERROR "cargo clean of the voice isolation runtime failed (${rv})")
  endif()
endif()
set(jobs "")
if(JOBS)
  set(jobs -j ${JOBS})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "CARGO_TARGET_DIR=${TARGET_DIR}"
          "${CARGO}" build --profile ${PROFILE} --locked --quiet ${jobs} --manifest-path "${MANIFEST}"
  RESULT_VARIABLE rv)
if(NOT rv EQUAL 0)
  message(FATAL_ERROR "cargo build of the voice isolation runtime failed (${rv})")
endif()
file(WRITE "${stamp}" "${digest}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${BUILT}" "${LINKED}" RESULT_VARIABLE rv)
if(NOT rv EQUAL 0)
  message(FATAL_ERROR "could not copy ${BUILT} to ${LINKED}")
endif()
file(LOCK "${TARGET_DIR}/.ivra-build.lock" RELEASE)
