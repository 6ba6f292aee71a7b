/*
 * Reads and writes datagrams, each a header whose first number selects the kind, followed by a
 * body that depends on that kind. parse_datagram strips the prefix, then Datagram::parse reads the
 * header and passes the same Reader, now standing at the body, to Datagram::deserialize.
 * Datagram::serialize runs the other way, header first and then body, and writes no prefix.
 * Unknown kinds can be read but not written.
 */
#include "common/protocol/datagram.hpp"

namespace ivra {
namespace {

using msgpack::Reader;
using msgpack::ReadError;
using msgpack::ReadResult;
using msgpack::Writer;
using K = ReadError::Kind;

void write_media_header(Writer& w, const MediaHeader& h) {
  w.uint(h.peer_id).array_header(h.count);
  for (const Position& p : h.positions()) {
    // Trailing zero values are left out.
    const uint32_t n = p.z ? 4 : p.y ? 3 : p.x ? 2 : p.channel ? 1 : 0;
    // A zero is dropped only if all values after it are zero too: with x = 0 and y = 5, n is 3 and
    // the zero is written. A position of zeros alone becomes an empty array.
    w.array_header(n);
    if (n >= 1) w.uint(p.channel);
    if (n >= 2) w.sint(p.x);
    if (n >= 3) w.sint(p.y);
    if (n >= 4) w.sint(p.z);
  }
}

ReadResult<MediaHeader> read_media_header(Reader& r) {
  MediaHeader h;
  auto peer = r.integer_as<uint32_t>();
  if (!peer) return unexpected(peer.error());
  h.peer_id = *peer;
  auto n = r.array_header();
  if (!n) return unexpected(n.error());
  // Must precede the loop, which uses the announced count to index the fixed `slots`.
  if (*n > kMaxPositions) return msgpack::read_error(K::Invalid, datagram_text::kTooManyChannels);
  for (uint32_t i = 0; i < *n; ++i) {
    auto len = r.array_header();
    if (!len) return unexpected(len.error());
    if (*len > 4) return msgpack::read_error(K::Invalid, datagram_text::kOnly3d);
    Position p;
    if (*len >= 1) {
      auto c = r.integer_as<uint8_t>();
      if (!c) return unexpected(c.error());
      if (*c > kMaxChannel) return msgpack::read_error(K::InvalidChannel, kInvalidChannelText);
      p.channel = *c;
    }
    // Element 0 is the channel, so element k belongs to coords[k - 1]: a length of 3 fills x and y
    // and leaves z at its default.
    int32_t* coords[3] = {&p.x, &p.y, &p.z};
    for (uint32_t k = 1; k < *len; ++k) {
      auto v = r.integer_as<int32_t>();
      if (!v) return unexpected(v.error());
      *coords[k - 1] = *v;
    }
    h.slots[i] = p;
  }
  h.count = static_cast<uint8_t>(*n);
  return h;
}

ReadResult<AudioContent> read_audio_content(Reader& r) {
  AudioContent a;
  auto n = r.map_header();
  if (!n) return unexpected(n.error());
  for (uint32_t i = 0; i < *n; ++i) {
    auto key = r.marker();
    if (!key) return unexpected(key.error());
    // In MessagePack a first byte up to 0x7f is a small unsigned integer whose value is the byte
    // itself, so the marker serves directly as the key.
    if (*key > 0x7f) return msgpack::read_error(K::ValueRead, msgpack::text::kTypeMismatch);
    switch (*key) {
      case 1: case 2: case 5: {
        auto v = r.integer_as<uint32_t>();
        if (!v) return unexpected(v.error());
        (*key == 1 ? a.sequence_number : *key == 2 ? a.time_point : a.ssrc_id) = *v;
        break;
      }
      case 3: {
        auto v = r.boolean();
        if (!v) return unexpected(v.error());
        a.is_end_of_spurt = *v;
        break;
      }
      case 4: {
        auto v = r.bin();
        if (!v) return unexpected(v.error());
        a.payload = *v;
        break;
      }
      default:
        // Consuming the value of an unknown key leaves the reader at the next key, so added fields
        // do not break the read.
        if (auto s = r.skip(); !s) return unexpected(s.error());
    }
  }
  return a;
}

}  // namespace

// Too many positions are refused before anything changes. Slots beyond the new count keep their
// old content and must not be read.
bool MediaHeader::set_positions(std::span<const Position> ps) {
  if (ps.size() > kMaxPositions) return false;
  std::copy(ps.begin(), ps.end(), slots.begin());
  count = static_cast<uint8_t>(ps.size());
  return true;
}

ReadResult<DatagramHeader> DatagramHeader::deserialize(Reader& r) {
  auto kind = r.marker();
  if (!kind) return unexpected(kind.error());
  if (*kind > 0x7f) return msgpack::read_error(K::ValueRead, msgpack::text::kTypeMismatch);
  DatagramHeader h;
  if (*kind == 2) {
    h.kind = DatagramKind::Socket;
    h.has_media = false;
    auto addr = r.integer_as<uint64_t>();
    if (!addr) return unexpected(addr.error());
    if (*addr >= SocketAddress::kLimit) return msgpack::read_error(K::NumValueRead, msgpack::text::kOutOfRange);
    auto prio = r.integer_as<int32_t>();
    if (!prio) return unexpected(prio.error());
    auto label = r.integer_as<int32_t>();
    if (!label) return unexpected(label.error());
    h.socket = SocketHeader{SocketAddress{*addr}, *prio, *label};
    return h;
  }
  // Read before the kind is judged, because unknown kinds try it as well. A failure is an error
  // only for kinds 0 and 1. For others the reader may be left midway, and Datagram::deserialize
  // does not read their body.
  auto media = read_media_header(r);
  if (*kind == 0 || *kind == 1) {
    if (!media) return unexpected(media.error());
    h.kind = *kind == 0 ? DatagramKind::MediaOnly : DatagramKind::Audio;
    h.media = *media;
    return h;
  }
  // A kind unknown to us: its media header is kept when it could be read.
  h.kind = DatagramKind::Unknown;
  h.has_media = media.has_value();
  if (media) h.media = *media;
  return h;
}

expected<void, SerializationError> DatagramHeader::serialize(ByteSink& out) const {
  Writer w(out);
  switch (kind) {
    case DatagramKind::MediaOnly:
    case DatagramKind::Audio:
      // The enumerator's value goes on the wire, so it must stay in step with deserialize, which
      // takes 0 as MediaOnly and 1 as Audio.
      w.uint(static_cast<uint8_t>(kind));
      write_media_header(w, media);
      break;
    case DatagramKind::Socket:
      // Both fields are written as unsigned numbers, so negative values are refused, before the
      // first byte reaches the sink.
      if (socket.priority < 0 || socket.label < 0)
        return unexpected(SerializationError{SerializationError::Kind::Io, datagram_text::kNegativeSocketField});
      w.uint(2).uint(socket.address.raw()).uint(static_cast<uint32_t>(socket.priority)).uint(static_cast<uint32_t>(socket.label));
      break;
    case DatagramKind::Unknown:
      return unexpected(SerializationError{SerializationError::Kind::Io, datagram_text::kUnsupported});
  }
  return w.result();
}

ReadResult<Datagram> Datagram::deserialize(const DatagramHeader& header, Reader& body) {
  Datagram d;
  d.header = header;
  switch (header.kind) {
    case DatagramKind::MediaOnly:
      // This kind consists of its header alone, so any byte left over is an error.
      if (!body.at_end()) return msgpack::read_error(K::Invalid, datagram_text::kTrailingBytes);
      break;
    case DatagramKind::Audio: {
      auto a = read_audio_content(body);
      if (!a) return unexpected(a.error());
      d.audio = *a;
      break;
    }
    case DatagramKind::Socket:
      d.socket_payload = body.rest();
      break;
    case DatagramKind::Unknown:
      break;
  }
  return d;
}

ReadResult<Datagram> Datagram::parse(ByteView without_prefix) {
  Reader r(without_prefix);
  auto h = DatagramHeader::deserialize(r);
  if (!h) return unexpected(h.error());
  return deserialize(*h, r);
}

expected<void, SerializationError> Datagram::serialize(ByteSink& out) const {
  if (header.kind == DatagramKind::Unknown)
    return unexpected(SerializationError{SerializationError::Kind::Io, datagram_text::kUnsupported});
  if (auto h = header.serialize(out); !h) return h;
  Writer w(out);
  if (header.kind == DatagramKind::Audio) {
    // Keys 1, 2, 4 and 5 are always written, and key 3 only when the flag is true. The count must
    // follow the same condition as the `if` below.
    w.map_header(audio.is_end_of_spurt ? 5 : 4);
    w.uint(1).uint32_fixed(audio.sequence_number);
    w.uint(2).uint32_fixed(audio.time_point);
    if (audio.is_end_of_spurt) w.uint(3).boolean(true);
    w.uint(4).bin(audio.payload);
    w.uint(5).uint32_fixed(audio.ssrc_id);
  } else if (header.kind == DatagramKind::Socket) {
    w.raw(socket_payload);
  }
  return w.result();
}

ReadResult<Datagram> parse_datagram(ByteView with_prefix) {
  // The first byte determines the prefix length, so empty input has to be turned away before it is
  // read. The second check keeps subspan within the buffer.
  if (with_prefix.empty()) return msgpack::read_error(K::Io, msgpack::text::kFillWhole);
  const size_t n = datagram_prefix_length(with_prefix[0]);
  if (with_prefix.size() < n) return msgpack::read_error(K::Io, msgpack::text::kFillWhole);
  return Datagram::parse(with_prefix.subspan(n));
}

}  // namespace ivra
