/*
 * Gives a voice datagram its sender by parsing only the header, changing the ID and serializing
 * the header again into a new buffer, between the copied prefix and the copied rest of the
 * datagram. The header is rebuilt, not patched in place, because the encoded ID's length depends
 * on its value.
 */
#include "client/stamp.hpp"

#include "common/msgpack/msgpack.hpp"
#include "common/protocol/datagram.hpp"

namespace ivra::client {

expected<Bytes, std::string> stamp_own_peer_id(Bytes datagram, std::optional<PeerId> own) {
  if (!own || datagram.empty()) return datagram;
  const size_t prefix = datagram_prefix_length(datagram[0]);
  if (datagram.size() < prefix) return datagram;
  const ByteView bytes(datagram);
  msgpack::Reader r(bytes.subspan(prefix));
  auto header = DatagramHeader::deserialize(r);
  if (!header || (header->kind != DatagramKind::MediaOnly && header->kind != DatagramKind::Audio)) return datagram;
  const PeerId claimed = header->media.peer_id;
  if (claimed == *own) return datagram;
  if (claimed != 0)
    return unexpected("datagram claims sender " + std::to_string(claimed) + ", but own peer id is " + std::to_string(*own));
  header->media.peer_id = *own;
  Bytes out;
  out.reserve(datagram.capacity() + 8);  // a larger peer ID takes up to 4 more bytes
  out.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(prefix));
  ByteSink sink(out);
  if (!header->serialize(sink)) return datagram;
  // The reader's position counts from the end of the prefix and marks where the old header
  // stopped; the new header may be longer.
  const size_t body = prefix + r.position();
  out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(body), bytes.end());
  return out;
}

}  // namespace ivra::client
