#pragma once
// The own peer ID in outgoing voice datagrams: an encoder that was made before the room was joined
// writes sender 0, and the room puts its own peer ID in its place before the datagram leaves.
#include <optional>
#include <string>

#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"
#include "common/protocol/position.hpp"

namespace ivra::client {

// `datagram` (prefix included) with `own` as the sender of a media or audio header that names
// sender 0. Unchanged when the room has no own peer ID yet, when the header already names `own`,
// and when the datagram has no such header it can read (the server judges it). A header that
// names another sender is refused with a text saying which. A rewritten datagram keeps the spare
// capacity of the one given (the cipher seals into it).
expected<Bytes, std::string> stamp_own_peer_id(Bytes datagram, std::optional<PeerId> own);

}  // namespace ivra::client
