/*
 * Builds a fresh two-entry list on each call from names in the common headers.
 */
#include "client/platform.hpp"

#include "common/base/platform.hpp"
#include "common/base/version.hpp"

namespace ivra::client {

std::vector<std::string> platform_identifiers() {
  return {kModuleIdentifier, std::string(kBuildOs) + "-" + kBuildProcessor};
}

}  // namespace ivra::client
