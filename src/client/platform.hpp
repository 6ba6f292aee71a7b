#pragma once
// The platform identifiers every room hello carries after the caller's own: the module's name and
// version, then the operating system and processor family it was built for.
#include <string>
#include <vector>

namespace ivra::client {

// {"zelkp-<version>", "<os>-<processor>"}, e.g. "linux-x86_64".
std::vector<std::string> platform_identifiers();

}  // namespace ivra::client
