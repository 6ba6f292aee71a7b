/*
 * Turns the eight known settings into SETTINGS payload bytes, back into a struct, and into log
 * text, all driven by one table that ties an identifier to a struct member and a name. Encoding
 * walks the table twice, first to size the payload and then to append it, so both walks must skip
 * the same zero values. Decoding looks up each identifier it reads in the same table.
 */
#include "common/h3/settings.hpp"

#include <array>
#include <cinttypes>
#include <cstdio>

namespace ivra::h3 {
namespace {

// The known settings in encoding order.
struct Field {
  uint64_t id;
  uint64_t Settings::*value;
  const char* name;
};
// An entry's index is also its bit in the 32-bit `seen` of decode_payload(). A setting left out
// here is neither encoded, decoded nor described.
constexpr std::array<Field, 8> kFields{{
    {setting_id::kQpackMaxTableCapacity, &Settings::qpack_max_table_capacity, "qpack_max_table_capacity"},
    {setting_id::kMaxFieldSectionSize, &Settings::max_field_section_size, "max_field_section_size"},
    {setting_id::kQpackBlockedStreams, &Settings::qpack_blocked_streams, "qpack_blocked_streams"},
    {setting_id::kEnableConnectProtocol, &Settings::enable_connect_protocol, "enable_connect_protocol"},
    {setting_id::kH3Datagram, &Settings::h3_datagram, "h3_datagram"},
    {setting_id::kH3DatagramDraft4, &Settings::h3_datagram_draft4, "h3_datagram_draft4"},
    {setting_id::kEnableWebTransportDraft4, &Settings::enable_webtransport_draft4, "enable_webtransport_draft4"},
    {setting_id::kWebTransportMaxSessions, &Settings::webtransport_max_sessions, "webtransport_max_sessions"},
}};

}  // namespace

std::string SettingsError::message() const {
  if (kind == Kind::InvalidFormat) return "invalid format";
  // The longest text takes 32 bytes: 2 for 0x, 16 hex digits, 13 for the words and 1 for the
  // terminator.
  char buf[48];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64 " was repeated", identifier);
  return buf;
}

Settings Settings::client_webtransport() {
  Settings s;
  s.enable_connect_protocol = 1;
  s.h3_datagram = 1;
  s.h3_datagram_draft4 = 1;
  s.enable_webtransport_draft4 = 1;
  s.webtransport_max_sessions = 1;
  return s;
}

expected<size_t, VarIntBoundsExceeded> Settings::payload_size() const {
  size_t n = 0;
  for (const Field& f : kFields) {
    const uint64_t v = this->*f.value;
    if (v == 0) continue;
    const size_t vs = varint::size(v);
    if (vs == 0) return unexpected(VarIntBoundsExceeded{});
    n += varint::size(f.id) + vs;
  }
  return n;
}

expected<void, VarIntBoundsExceeded> Settings::encode_payload(Bytes& out) const {
  // Checked before the first append, so a value out of range leaves `out` untouched and the
  // results of append() below can be ignored.
  IVRA_TRY(payload_size());
  for (const Field& f : kFields) {
    const uint64_t v = this->*f.value;
    if (v == 0) continue;
    (void)varint::append(out, f.id);
    (void)varint::append(out, v);
  }
  return {};
}

expected<Settings, SettingsError> Settings::decode_payload(ByteView payload) {
  Settings s;
  uint32_t seen = 0;  // bit i: kFields[i] occurred
  size_t pos = 0;
  while (pos < payload.size()) {
    auto id = varint::decode(payload.subspan(pos));
    if (!id) return unexpected(SettingsError::invalid_format());
    pos += id->length;
    auto value = varint::decode(payload.subspan(pos));
    if (!value) return unexpected(SettingsError::invalid_format());
    pos += value->length;
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].id != id->value) continue;
      // The value alone cannot show a repeat, because 0 also means absent: 0x33 sent as 0 and then
      // as 1 is still refused. Unknown identifiers set no bit and may recur.
      if (seen & (1u << i)) return unexpected(SettingsError::repeated(id->value));
      seen |= 1u << i;
      s.*kFields[i].value = value->value;
    }
  }
  return s;
}

std::string Settings::describe() const {
  std::string out = "Settings { ";
  bool first = true;
  for (const Field& f : kFields) {
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    out += std::to_string(this->*f.value);
  }
  out += " }";
  return out;
}

}  // namespace ivra::h3
