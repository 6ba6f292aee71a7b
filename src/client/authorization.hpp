#pragma once
// The authorization a join presents: a bare token, a JSON string, or a JSON object with the
// token and the optional room ID, user data, parameters, channel masks, positions and platform
// identifiers. Read into the room hello.
#include <string>
#include <string_view>

#include "common/base/expected.hpp"
#include "common/protocol/api.hpp"

namespace ivra::client {

// Text that is not JSON at all is the token itself. The error text is the reason the JSON was
// refused (shown as "invalid authorization: {}").
expected<api::HelloRoom, std::string> parse_authorization(std::string_view text);
// The same for an authorization given as a JSON value (a dict from Python); its numbers must be
// of the kinds the parser gives (non-negative integers unsigned).
expected<api::HelloRoom, std::string> authorization_from_value(const nlohmann::json& j);

}  // namespace ivra::client
