#pragma once
// The versions this client announces. The module version is also read from here by the build
// (CMakeLists.txt) and by the package metadata (pyproject.toml): change it here only.
namespace ivra {

// The Python module's __version__, and the version in its platform identifier.
#define IVRA_MODULE_VERSION "2.0.1"
inline constexpr const char* kModuleVersion = IVRA_MODULE_VERSION;
// The platform identifier every join appends, naming this module and its version.
inline constexpr const char* kModuleIdentifier = "zelkp-" IVRA_MODULE_VERSION;

// The version of the room protocol's client library that voice servers and gateways are told
// (CONNECT query and the gateway's user agent); it moves with the protocol, not with the module.
#define IVRA_CLIENT_LIBRARY_VERSION "2.2.0"
inline constexpr const char* kClientLibraryVersion = IVRA_CLIENT_LIBRARY_VERSION;
inline constexpr const char* kGatewayUserAgent = "norba-client-lib/" IVRA_CLIENT_LIBRARY_VERSION;

}  // namespace ivra
