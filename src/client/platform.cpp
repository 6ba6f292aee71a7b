#include "client/platform.hpp"

#include "common/base/version.hpp"

namespace ivra::client {
namespace {

#if defined(__linux__)
constexpr const char* kOs = "linux";
#elif defined(__APPLE__)
constexpr const char* kOs = "macos";
#elif defined(_WIN32)
constexpr const char* kOs = "windows";
#else
constexpr const char* kOs = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kProcessor = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kProcessor = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* kProcessor = "x86";
#elif defined(__arm__)
constexpr const char* kProcessor = "arm";
#else
constexpr const char* kProcessor = "unknown";
#endif

}  // namespace

std::vector<std::string> platform_identifiers() {
  return {kModuleIdentifier, std::string(kOs) + "-" + kProcessor};
}

}  // namespace ivra::client
