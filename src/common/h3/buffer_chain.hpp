#pragma once
// Received bytes of one stream as a queue of chunks. A cursor reads across chunk boundaries without
// copying; what a decoded item took is then dropped from the front.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "common/base/bytes.hpp"

namespace ivra {

class BufferChain {
 public:
  class Cursor;

  // Appends a received chunk. Small chunks are merged into a small tail so that a stream that
  // arrives a byte at a time does not become a queue of one-byte vectors.
  void push(ByteView chunk);
  void push(Bytes&& chunk);

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // A cursor at the first buffered byte. It stays valid until the chain is changed.
  Cursor cursor() const;
  // Drops the first min(n, size()) bytes.
  void consume(size_t n);
  // Removes and returns every buffered byte.
  Bytes take_all();
  void clear();

 private:
  static constexpr size_t kMergeChunk = 512;   // chunks up to this size may be merged ...
  static constexpr size_t kMergeTail = 4096;  // ... into a tail that is smaller than this

  std::deque<Bytes> chunks_;
  size_t head_ = 0;  // bytes of chunks_.front() already consumed
  size_t size_ = 0;
};

// Reads a BufferChain from a position onward. Every read checks the bytes that remain; a failed
// read leaves the cursor where it was.
class BufferChain::Cursor {
 public:
  // Bytes consumed by this cursor since it was made.
  size_t position() const noexcept { return pos_; }
  size_t remaining() const noexcept { return remaining_; }

  std::optional<uint8_t> peek() const;
  std::optional<uint8_t> read_u8();
  // A whole variable-length integer, or nothing (and no move) when only part of it is buffered.
  std::optional<uint64_t> read_varint();
  // Length of the variable-length integer at the cursor, judged from its first byte (0 when
  // nothing is buffered).
  size_t peek_varint_length() const;
  bool skip(size_t n);
  // Copies the next n bytes into `out` and advances.
  bool read_into(uint8_t* out, size_t n);
  // Appends the next n bytes to `out` and advances.
  bool read_append(Bytes& out, size_t n);
  // The next n bytes as one view: straight into the chunk when they lie in one, else copied into
  // `scratch`. The view lives as long as the chain (or `scratch`) is unchanged.
  std::optional<ByteView> read_view(size_t n, Bytes& scratch);

 private:
  friend class BufferChain;
  Cursor(const std::deque<Bytes>* chunks, size_t head, size_t size) noexcept
      : chunks_(chunks), offset_(head), remaining_(size) {}
  void advance(size_t n);

  const std::deque<Bytes>* chunks_;
  size_t chunk_ = 0;   // index of the current chunk
  size_t offset_ = 0;  // offset inside it
  size_t remaining_ = 0;
  size_t pos_ = 0;
};

}  // namespace ivra
