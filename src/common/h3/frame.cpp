/*
 * Turns buffered stream bytes into frames and frames back into bytes. FrameReader::read() opens a
 * cursor on its buffer, Frame::decode() runs decode_at() on it, and the reader then drops as many
 * bytes as the cursor passed. A frame that is not all there moves nothing, so the next read starts
 * again at its first byte. Encoding works in two passes: frame_size() measures and checks the
 * frame, and only then does encode() write.
 */
#include "common/h3/frame.hpp"

#include <cinttypes>
#include <cstdio>

#include "common/base/limits.hpp"
#include "common/base/log.hpp"

namespace ivra::h3 {
namespace {

// The varint at the cursor, or the number of bytes missing for it.
expected<uint64_t, FrameError> read_varint(BufferChain::Cursor& c) {
  // A length of 0 means nothing is buffered, so at least one byte is missing. If the first byte
  // announces 4 bytes and only 1 is there, 3 are reported missing.
  const size_t n = c.peek_varint_length();
  if (n == 0) return unexpected(FrameError::incomplete(1));
  if (n > c.remaining()) return unexpected(FrameError::incomplete(n - c.remaining()));
  return *c.read_varint();
}

// Leaves the cursor wherever decoding stopped; Frame::decode() puts it back when the frame is
// incomplete. Payload errors leave it behind the whole frame, since the payload is taken before it
// is decoded, but a too large frame leaves it just behind the length.
expected<Frame, FrameError> decode_at(BufferChain::Cursor& c) {
  uint64_t type;
  IVRA_TRY_ASSIGN(type, read_varint(c));
  // This type has no length field. It must be handled before the length is read, or the session ID
  // would be taken for one.
  if (type == frame_type::kWebTransportStream) {
    uint64_t session;
    IVRA_TRY_ASSIGN(session, read_varint(c));
    return Frame{WebTransportBidiStream{session}};
  }
  uint64_t length;
  IVRA_TRY_ASSIGN(length, read_varint(c));
  // Refused before waiting for the payload, which would otherwise all be buffered.
  const uint64_t limit = type == frame_type::kHeaders ? limits::kH3FieldSection : limits::kH3FramePayload;
  if (length > limit) return unexpected(FrameError::too_large(type));
  if (length > c.remaining()) return unexpected(FrameError::incomplete(length - c.remaining()));
  // The cast loses nothing, because the length was just found to be no more than remaining(),
  // itself a size_t.
  const size_t n = static_cast<size_t>(length);

  // Used only when a payload spans several chunks; it must outlive the decoders' use of the view.
  // The views below can be dereferenced unchecked because the length test above ensures that n
  // bytes remain.
  Bytes scratch;
  switch (type) {
    case frame_type::kData: {
      DataFrame d;
      // The payload is copied because FrameReader drops the buffered bytes before it returns the
      // frame.
      c.read_append(d.payload, n);
      return Frame{std::move(d)};
    }
    case frame_type::kHeaders: {
      auto headers = HeadersDecoder::decode(*c.read_view(n, scratch));
      if (!headers) return unexpected(FrameError::of(headers.error()));
      return Frame{std::move(*headers)};
    }
    case frame_type::kSettings: {
      auto settings = Settings::decode_payload(*c.read_view(n, scratch));
      if (!settings) return unexpected(FrameError::of(settings.error()));
      return Frame{*settings};
    }
    default:
      break;
  }
  // For example 0x40 is reserved, as 0x40 - 0x21 is 0x1f, while 0x22 leaves a remainder of 1 and
  // is reported as unknown.
  if (frame_type::is_reserved(type)) {
    ReservedFrame r{type, {}};
    c.read_append(r.payload, n);
    return Frame{std::move(r)};
  }
  // CANCEL_PUSH, PUSH_PROMISE, GOAWAY, MAX_PUSH_ID and every unknown type: skipped, then
  // reported, so that the caller decides whether it is fatal.
  c.skip(n);
  return unexpected(FrameError::unknown(type));
}

struct FrameSize {
  size_t payload = 0;
  size_t total = 0;
};

// Measures a frame without writing, and fails if a number in it does not fit a variable-length
// integer. A DATA frame of 100 bytes has payload 100 and total 103: one byte for the type, two for
// the length, then the payload.
expected<FrameSize, VarIntBoundsExceeded> frame_size(const Frame& f) {
  auto with_header = [](uint64_t type, size_t payload) -> expected<FrameSize, VarIntBoundsExceeded> {
    const size_t t = varint::size(type), l = varint::size(payload);
    if (t == 0 || l == 0) return unexpected(VarIntBoundsExceeded{});
    return FrameSize{payload, t + l + payload};
  };
  return std::visit(
      [&](const auto& x) -> expected<FrameSize, VarIntBoundsExceeded> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, DataFrame>) {
          return with_header(frame_type::kData, x.payload.size());
        } else if constexpr (std::is_same_v<T, Settings>) {
          size_t payload;
          IVRA_TRY_ASSIGN(payload, x.payload_size());
          return with_header(frame_type::kSettings, payload);
        } else if constexpr (std::is_same_v<T, Headers>) {
          return with_header(frame_type::kHeaders, encoded_headers_size(x));
        } else if constexpr (std::is_same_v<T, ReservedFrame>) {
          return with_header(x.type, x.payload.size());
        } else {
          // Only WebTransportBidiStream reaches this branch. It has no length field, so the total
          // is just the two integers: 2 bytes for 0x41 plus 1 for session 0 makes 3.
          const size_t s = varint::size(x.session_id);
          if (s == 0) return unexpected(VarIntBoundsExceeded{});
          return FrameSize{0, varint::size(frame_type::kWebTransportStream) + s};
        }
      },
      f.v);
}

}  // namespace

std::string frame_type_hex(uint64_t type) {
  // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%02" PRIx64, type);
  return buf;
}

std::string FrameError::message() const {
  switch (kind) {
    case Kind::Settings:
      return "failed parsing settings(" + settings.message() + ")";
    case Kind::Headers:
      return "failed parsing headers(" + std::string(headers.message()) + ")";
    case Kind::Incomplete:
      return "not enough data in buffer";
    case Kind::UnknownFrame:
      return "unknown frame of type " + frame_type_hex(type);
    case Kind::TooLarge:
      return "frame of type " + frame_type_hex(type) + " too large";
  }
  return "not enough data in buffer";
}

expected<Frame, FrameError> Frame::decode(BufferChain::Cursor& cursor) {
  // Restoring this copy lets the caller try again from the frame's type once more bytes have
  // arrived.
  const BufferChain::Cursor start = cursor;
  auto f = decode_at(cursor);
  if (!f && f.error().kind == FrameError::Kind::Incomplete) cursor = start;
  return f;
}

expected<void, VarIntBoundsExceeded> Frame::encode(Bytes& out) const {
  FrameSize size;
  // Every check that can fail happens here, before `out` is touched. That is what keeps `out`
  // unchanged on failure and why the results of the appends below are ignored.
  IVRA_TRY_ASSIGN(size, frame_size(*this));
  out.reserve(out.size() + size.total);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, DataFrame>) {
          (void)varint::append(out, frame_type::kData);
          (void)varint::append(out, size.payload);
          out.insert(out.end(), x.payload.begin(), x.payload.end());
        } else if constexpr (std::is_same_v<T, Settings>) {
          (void)varint::append(out, frame_type::kSettings);
          (void)varint::append(out, size.payload);
          (void)x.encode_payload(out);
        } else if constexpr (std::is_same_v<T, Headers>) {
          (void)varint::append(out, frame_type::kHeaders);
          (void)varint::append(out, size.payload);
          encode_headers(x, out);
        } else if constexpr (std::is_same_v<T, ReservedFrame>) {
          (void)varint::append(out, x.type);
          (void)varint::append(out, size.payload);
          out.insert(out.end(), x.payload.begin(), x.payload.end());
        } else {
          (void)varint::append(out, frame_type::kWebTransportStream);
          (void)varint::append(out, x.session_id);
        }
      },
      v);
  return {};
}

std::string Frame::describe() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, DataFrame>) {
          return "Data(" + std::to_string(x.payload.size()) + " bytes)";
        } else if constexpr (std::is_same_v<T, Settings>) {
          return "Settings(" + x.describe() + ")";
        } else if constexpr (std::is_same_v<T, Headers>) {
          std::string s = "Headers(";
          bool first = true;
          // Writes one name and quoted value, with a comma before all but the first.
          // Pseudo-headers and ordinary fields share `first`, so they form one list.
          auto add = [&](std::string_view n, std::string_view val) {
            if (!first) s += ", ";
            first = false;
            s.append(n).append(": \"").append(val).append("\"");
          };
          x.pseudo.for_each(add);
          for (const auto& [n, val] : x.fields.entries) add(n, val);
          return s + ")";
        } else if constexpr (std::is_same_v<T, ReservedFrame>) {
          return "Reserved(" + frame_type_hex(x.type) + ", " + std::to_string(x.payload.size()) + " bytes)";
        } else {
          return "WebTransportBidiStream(" + std::to_string(x.session_id) + ")";
        }
      },
      v);
}

expected<FrameReadOutcome, FrameError> FrameReader::read() {
  // The end is reported only once the buffer is empty, so complete frames that arrived before
  // finish() are still delivered.
  if (buffer_.empty()) {
    if (finished_) return FrameReadOutcome{EndOfStream{}};
    return FrameReadOutcome{NeedMoreData{}};
  }
  auto cursor = buffer_.cursor();
  auto f = Frame::decode(cursor);
  if (f) {
    // Drops exactly one frame: a DATA frame with 5 payload bytes takes 1 + 1 + 5 = 7, and the
    // eighth byte begins the next frame.
    buffer_.consume(cursor.position());
    return FrameReadOutcome{std::move(*f)};
  }
  if (f.error().kind != FrameError::Kind::Incomplete) {
    // Failed frames are dropped too, so a caller that tolerates an unknown frame can simply read
    // again. After TooLarge only the type and length are gone, and the stream must not be read on.
    buffer_.consume(cursor.position());
    return unexpected(std::move(f).error());
  }
  // Nothing was consumed for an incomplete frame. Before finish() that just means waiting;
  // afterwards the partial bytes stay buffered, and reading again gives the same error.
  if (!finished_) return FrameReadOutcome{NeedMoreData{}};
  IVRA_DEBUG("h3 stream ended inside a frame with " + std::to_string(buffer_.size()) + " bytes buffered");
  return unexpected(std::move(f).error());
}

}  // namespace ivra::h3
