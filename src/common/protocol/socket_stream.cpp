/*
 * Frames messages on a byte stream as a MessagePack length followed by the payload. The decoder
 * alternates between two states told apart by remaining_: at zero the next byte starts a length,
 * otherwise payload is due. Callers feed chunks and call next() until it yields nothing; a bad
 * length stops the decoder for good.
 */
#include "common/protocol/socket_stream.hpp"

#include <algorithm>

#include "common/msgpack/msgpack.hpp"

namespace ivra::api {
namespace {

constexpr const char* kBadLength = "invalid socket message length";

// Width of the big-endian value after a length marker: 0 for a positive fixint; nothing for a
// marker that cannot start a length.
std::optional<size_t> length_width(uint8_t marker) {
  if (marker < 0x80) return 0;
  switch (marker) {
    case 0xcc: case 0xd0: return 1;
    case 0xcd: case 0xd1: return 2;
    case 0xce: case 0xd2: return 4;
    case 0xcf: case 0xd3: return 8;
    default: return std::nullopt;
  }
}

}  // namespace

void SocketStreamEncoder::encode_header(uint64_t length, Bytes& out) {
  ByteSink sink(out);
  msgpack::Writer(sink).uint(length);
}

void SocketStreamEncoder::encode(const SocketStream& item, Bytes& out) {
  if (const auto* h = std::get_if<SocketStreamHeader>(&item)) {
    encode_header(h->length, out);
  } else {
    const Bytes& b = std::get<SocketStreamData>(item).bytes;
    out.insert(out.end(), b.begin(), b.end());
  }
}

void SocketStreamDecoder::feed(Bytes chunk) {
  if (failed_ || chunk.empty()) return;
  // Everything earlier has been yielded, so the new chunk replaces the buffer without copying.
  if (pos_ == buffer_.size()) {
    buffer_ = std::move(chunk);
    pos_ = 0;
    return;
  }
  if (pos_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

expected<std::optional<SocketStream>, std::string> SocketStreamDecoder::next() {
  if (failed_) return unexpected(std::string(kBadLength));
  const size_t available = buffer_.size() - pos_;
  if (available == 0) return std::optional<SocketStream>{};
  if (remaining_ > 0) {
    // Payload is passed on as it arrives: with 10 bytes due and 4 buffered, this yields 4 and
    // leaves 6 due.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, available));
    SocketStreamData data;
    if (pos_ == 0 && n == buffer_.size()) {
      data.bytes = std::move(buffer_);  // the whole chunk: no copy
      buffer_.clear();
    } else {
      data.bytes.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_),
                        buffer_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
      pos_ += n;
    }
    if (pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
    }
    remaining_ -= n;
    return std::optional<SocketStream>{std::move(data)};
  }
  // A length: the marker, then its big-endian value.
  const uint8_t marker = buffer_[pos_];
  const auto width = length_width(marker);
  if (!width) {
    failed_ = true;
    return unexpected(std::string(kBadLength));
  }
  // Nothing has been consumed yet, so the next call starts again from the same marker once more
  // bytes are in.
  if (available < 1 + *width) return std::optional<SocketStream>{};
  uint64_t value = marker < 0x80 ? marker : 0;
  // For the bytes cd 01 2c the value is 0x012c, or 300; a fixint has width 0 and skips the loop.
  for (size_t i = 0; i < *width; ++i) value = (value << 8) | buffer_[pos_ + 1 + i];
  const bool is_signed = marker >= 0xd0 && marker <= 0xd3;
  // In the signed forms the top bit of the first value byte is the sign, and a length cannot be
  // negative.
  if (is_signed && (buffer_[pos_ + 1] & 0x80)) {
    failed_ = true;
    return unexpected(std::string(kBadLength));
  }
  pos_ += 1 + *width;
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  // An empty message leaves this at 0, so its header is followed directly by the next length.
  remaining_ = value;
  return std::optional<SocketStream>{SocketStreamHeader{value}};
}

}  // namespace ivra::api
