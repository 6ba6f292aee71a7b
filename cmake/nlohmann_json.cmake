# nlohmann-json 3.11.3 (header-only) from the upstream tarball of Debian trixie's source package,
# the same version for every build: 3.11.2 does not compile against libc++ (the wheel's C++
# library), whose std::char_traits no longer accepts the unsigned char its input adapters use.
# Defines the target nlohmann_json::nlohmann_json.
include(${CMAKE_CURRENT_LIST_DIR}/debian_source.cmake)
ivra_debian_source(nlohmann-json3 3.11.3-2.1 trixie nlohmann-json3_3.11.3.orig.tar.gz
  0d8ef5af7f9794e3263480193c491549b2ba6cc74bb018906202ada498a79406 IVRA_JSON_DIR)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${IVRA_JSON_DIR}/single_include")
