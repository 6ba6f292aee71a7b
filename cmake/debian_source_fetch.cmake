# cmake -DPACKAGE=<pkg> -DVERSION=<debian version> -DSUITE=<suite> -DORIG=<orig tarball> -DSHA256=<sum>
#       -P cmake/debian_source_fetch.cmake
# The same as ivra_debian_source() for scripts: prints the unpacked upstream tree's directory.
include(${CMAKE_CURRENT_LIST_DIR}/debian_source.cmake)
foreach(v PACKAGE VERSION SUITE ORIG SHA256)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "debian_source_fetch.cmake needs -D${v}=")
  endif()
endforeach()
ivra_debian_source("${PACKAGE}" "${VERSION}" "${SUITE}" "${ORIG}" "${SHA256}" dir)
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${dir}")
