#pragma once
// The byte stream of a reliable peer socket after its hello: each message is its length as a
// MessagePack unsigned integer followed by its bytes. Sans-I/O: the encoder appends to a buffer,
// the decoder is fed what the stream delivers and yields headers and payload pieces.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"

namespace ivra::api {

// The start of a message: how many payload bytes follow.
struct SocketStreamHeader {
  uint64_t length = 0;
  bool operator==(const SocketStreamHeader&) const = default;
};
// Payload bytes of the current message.
struct SocketStreamData {
  Bytes bytes;
  bool operator==(const SocketStreamData&) const = default;
};
using SocketStream = std::variant<SocketStreamHeader, SocketStreamData>;

class SocketStreamEncoder {
 public:
  // Largest payload piece the writer hands to the stream at once.
  static constexpr size_t kMaxPiece = 4096;

  // Appends one item: a header as the shortest unsigned MessagePack integer, data as raw bytes.
  static void encode(const SocketStream& item, Bytes& out);
  // Appends the header of a message of `length` bytes.
  static void encode_header(uint64_t length, Bytes& out);
  // Calls `emit(ByteView)` with the header of `message` and then its payload in pieces of at most
  // kMaxPiece bytes (no piece for an empty message).
  template <class Emit>
  static void encode_message(ByteView message, Emit&& emit) {
    Bytes header;
    encode_header(message.size(), header);
    emit(ByteView(header));
    for (size_t at = 0; at < message.size(); at += kMaxPiece)
      emit(message.subspan(at, std::min(kMaxPiece, message.size() - at)));
  }
};

class SocketStreamDecoder {
 public:
  // Takes the next bytes of the stream (they are kept until next() has yielded them).
  void feed(Bytes chunk);
  void feed(ByteView chunk) { feed(Bytes(chunk.begin(), chunk.end())); }

  // The next item, nothing when more bytes are needed, or an error for a length that is negative
  // or not an integer (the stream cannot be read any further then). With payload bytes expected,
  // yields all buffered ones up to the expected count.
  expected<std::optional<SocketStream>, std::string> next();

  // Payload bytes of the current message not yet yielded.
  uint64_t expected_bytes() const noexcept { return remaining_; }
  // Bytes fed and not yet yielded.
  size_t buffered() const noexcept { return buffer_.size() - pos_; }

 private:
  Bytes buffer_;
  size_t pos_ = 0;  // first byte of buffer_ not yet yielded
  uint64_t remaining_ = 0;
  bool failed_ = false;
};

}  // namespace ivra::api
