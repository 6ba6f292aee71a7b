# Script mode (cmake -P), the build step of the voice isolation runtime: cargo build, then the
# library into the build tree, both under one lock on the shared target directory. Checkouts on one
# machine share that directory, and cargo writes every checkout's library to the same file, so
# without the lock a build in another checkout could replace it between cargo and the copy.
# Inputs: CARGO, TARGET_DIR, PROFILE, MANIFEST, BUILT, LINKED, JOBS (may be empty).
file(MAKE_DIRECTORY "${TARGET_DIR}")
file(LOCK "${TARGET_DIR}/.ivra-build.lock" GUARD PROCESS TIMEOUT 3600 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "could not lock ${TARGET_DIR}: ${locked}")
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
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${BUILT}" "${LINKED}" RESULT_VARIABLE rv)
if(NOT rv EQUAL 0)
  message(FATAL_ERROR "could not copy ${BUILT} to ${LINKED}")
endif()
file(LOCK "${TARGET_DIR}/.ivra-build.lock" RELEASE)
