#pragma once
// The operating system and processor family this build is for, as the client names them to the
// server: the room hello's platform identifier ("linux-x86_64") and the session path's platform
// parameter ("x86_64-linux") are both made from these.
namespace ivra {

#if defined(__linux__)
inline constexpr const char* kBuildOs = "linux";
#elif defined(__APPLE__)
inline constexpr const char* kBuildOs = "macos";
#elif defined(_WIN32)
inline constexpr const char* kBuildOs = "windows";
#else
inline constexpr const char* kBuildOs = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kBuildProcessor = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kBuildProcessor = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr const char* kBuildProcessor = "x86";
#elif defined(__arm__)
inline constexpr const char* kBuildProcessor = "arm";
#else
inline constexpr const char* kBuildProcessor = "unknown";
#endif

}  // namespace ivra
