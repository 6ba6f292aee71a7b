#pragma once
// Voice and socket datagrams: the HTTP datagram prefix, the kind byte, the media header (sender and
// positions), the audio content and the socket header. Reading refers into the received bytes and
// writing goes straight into the caller's sink; neither allocates.
#include <array>
#include <cstdint>
#include <span>

#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"
#include "common/msgpack/msgpack.hpp"
#include "common/protocol/position.hpp"

namespace ivra {

using DeserializationError = msgpack::ReadError;
using SerializationError = msgpack::WriteError;

namespace datagram_text {
inline constexpr const char* kTrailingBytes = "trailing bytes";
inline constexpr const char* kOnly3d = "only 3d position supported";
inline constexpr const char* kTooManyChannels = "too many channels";
inline constexpr const char* kUnsupported = "unsupported";
inline constexpr const char* kNegativeSocketField = "socket priority and label must not be negative";
}  // namespace datagram_text

// Reply flag, peer id (32 bits) and port (20 bits) interleaved into 53 bits, so that small peer ids
// and ports give small numbers and the value is exact in a double.
class SocketAddress {
 public:
  static constexpr uint64_t kLimit = uint64_t{1} << 53;
  static constexpr uint32_t kMaxPort = (1u << 20) - 1;

  constexpr SocketAddress() = default;
  constexpr explicit SocketAddress(uint64_t raw) : raw_(raw) {}
  static constexpr SocketAddress make(PeerId peer, uint32_t port, bool reply);

  constexpr uint64_t raw() const { return raw_; }
  constexpr PeerId remote_peer_id() const;
  constexpr uint32_t port() const;
  constexpr bool is_reply() const { return raw_ & 1; }
  constexpr SocketAddress set_is_reply(bool reply) const {
    return SocketAddress{(raw_ & ~uint64_t{1} & (kLimit - 1)) | (reply ? 1 : 0)};
  }
  bool operator==(const SocketAddress&) const = default;

 private:
  // (value bit offset, address bit offset, width) of each run.
  struct Run {
    uint8_t from, to, width;
  };
  static constexpr Run kPeerRuns[] = {{0, 1, 4}, {4, 8, 4}, {8, 24, 8}, {16, 37, 16}};
  static constexpr Run kPortRuns[] = {{0, 5, 3}, {3, 12, 12}, {15, 32, 5}};

  uint64_t raw_ = 0;
};

struct MediaHeader {
  PeerId peer_id = 0;
  std::array<Position, kMaxPositions> slots{};
  uint8_t count = 0;

  std::span<const Position> positions() const { return {slots.data(), count}; }
  // False (and no change) when there are more than 12.
  bool set_positions(std::span<const Position> ps);
};

struct AudioContent {
  uint32_t sequence_number = 0;
  uint32_t time_point = 0;
  bool is_end_of_spurt = false;
  ByteView payload;  // one Opus packet, referring into the datagram
  uint32_t ssrc_id = 0;
};

struct SocketHeader {
  SocketAddress address;
  int32_t priority = 0;
  int32_t label = 0;
};

enum class DatagramKind : uint8_t { MediaOnly = 0, Audio = 1, Socket = 2, Unknown = 3 };

// The kind and header of a datagram.
struct DatagramHeader {
  DatagramKind kind = DatagramKind::MediaOnly;
  MediaHeader media;    // media kinds, and unknown kinds when has_media
  bool has_media = true;
  SocketHeader socket;  // kind Socket

  // Reads the kind and the header from the bytes after the prefix; leaves `r` at the body.
  static msgpack::ReadResult<DatagramHeader> deserialize(msgpack::Reader& r);
  // Writes kind and header only; an unknown kind is refused ("unsupported").
  expected<void, SerializationError> serialize(ByteSink& out) const;
};

struct Datagram {
  DatagramHeader header;
  AudioContent audio;   // kind Audio
  ByteView socket_payload;  // kind Socket

  DatagramKind kind() const { return header.kind; }
  // Reads the body that follows `header`.
  static msgpack::ReadResult<Datagram> deserialize(const DatagramHeader& header, msgpack::Reader& body);
  // Reads a whole datagram without its prefix.
  static msgpack::ReadResult<Datagram> parse(ByteView without_prefix);
  // Writes kind, header and body (media header only, audio or socket).
  expected<void, SerializationError> serialize(ByteSink& out) const;
};

// Length of the QUIC varint prefix in front of a datagram, from its first byte.
inline constexpr size_t datagram_prefix_length(uint8_t first) { return size_t{1} << (first >> 6); }

// Reads a whole datagram including its prefix.
msgpack::ReadResult<Datagram> parse_datagram(ByteView with_prefix);

constexpr SocketAddress SocketAddress::make(PeerId peer, uint32_t port, bool reply) {
  uint64_t raw = reply ? 1 : 0;
  for (const Run& r : kPeerRuns)
    raw |= ((static_cast<uint64_t>(peer) >> r.from) & ((uint64_t{1} << r.width) - 1)) << r.to;
  for (const Run& r : kPortRuns)
    raw |= ((static_cast<uint64_t>(port) >> r.from) & ((uint64_t{1} << r.width) - 1)) << r.to;
  return SocketAddress{raw};
}

constexpr PeerId SocketAddress::remote_peer_id() const {
  uint64_t v = 0;
  for (const Run& r : kPeerRuns) v |= ((raw_ >> r.to) & ((uint64_t{1} << r.width) - 1)) << r.from;
  return static_cast<PeerId>(v);
}

constexpr uint32_t SocketAddress::port() const {
  uint64_t v = 0;
  for (const Run& r : kPortRuns) v |= ((raw_ >> r.to) & ((uint64_t{1} << r.width) - 1)) << r.from;
  return static_cast<uint32_t>(v);
}

}  // namespace ivra
