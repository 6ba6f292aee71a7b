#pragma once
// The HTTP/3 SETTINGS frame payload with the eight settings this client knows.
#include <cstdint>
#include <string>

#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"
#include "common/h3/varint.hpp"

namespace ivra::h3 {

namespace setting_id {
inline constexpr uint64_t kQpackMaxTableCapacity = 0x01;
inline constexpr uint64_t kMaxFieldSectionSize = 0x06;
inline constexpr uint64_t kQpackBlockedStreams = 0x07;
inline constexpr uint64_t kEnableConnectProtocol = 0x08;
inline constexpr uint64_t kH3Datagram = 0x33;
inline constexpr uint64_t kH3DatagramDraft4 = 0xffd277;
inline constexpr uint64_t kEnableWebTransportDraft4 = 0x2b603742;
inline constexpr uint64_t kWebTransportMaxSessions = 0xc671706a;
}  // namespace setting_id

struct SettingsError {
  enum class Kind : uint8_t {
    InvalidFormat,  // a pair cut short by the end of the payload
    Repeated,       // a known identifier occurred twice
  };
  Kind kind = Kind::InvalidFormat;
  uint64_t identifier = 0;  // Repeated

  static SettingsError invalid_format() { return {Kind::InvalidFormat, 0}; }
  static SettingsError repeated(uint64_t id) { return {Kind::Repeated, id}; }
  // "invalid format" or "0x33 was repeated".
  std::string message() const;
  bool operator==(const SettingsError&) const = default;
};

// Eight values; 0 means the setting is absent. Encoded in field order, present ones only.
struct Settings {
  uint64_t qpack_max_table_capacity = 0;
  uint64_t max_field_section_size = 0;
  uint64_t qpack_blocked_streams = 0;
  uint64_t enable_connect_protocol = 0;
  uint64_t h3_datagram = 0;
  uint64_t h3_datagram_draft4 = 0;
  uint64_t enable_webtransport_draft4 = 0;
  uint64_t webtransport_max_sessions = 0;

  // What this client announces on its control stream: extended CONNECT, HTTP datagrams (both
  // spellings), WebTransport draft 4 with one session; no QPACK dynamic table, no section limit.
  static Settings client_webtransport();

  // Size of the encoded payload; fails when a value exceeds the variable-length integer range.
  expected<size_t, VarIntBoundsExceeded> payload_size() const;
  // Appends the identifier/value pairs of the present settings (the frame payload, no header).
  expected<void, VarIntBoundsExceeded> encode_payload(Bytes& out) const;
  // Reads a whole frame payload. Unknown identifiers are skipped.
  static expected<Settings, SettingsError> decode_payload(ByteView payload);

  // "Settings { qpack_max_table_capacity: 0, ... }", for log lines.
  std::string describe() const;

  bool operator==(const Settings&) const = default;
};

}  // namespace ivra::h3
