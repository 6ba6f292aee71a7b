/*
 * Queues received chunks and lets cursors read ahead without removing anything. A reader takes a
 * cursor, decodes with it, and then passes its position to consume(), which drops those bytes from
 * the front. Between calls no stored chunk is empty, head_ lies inside the first chunk, and size_
 * is the sum of the chunk sizes less head_.
 */
#include "common/h3/buffer_chain.hpp"

#include <algorithm>
#include <cstring>

#include "common/h3/varint.hpp"

namespace ivra {

void BufferChain::push(ByteView chunk) {
  if (chunk.empty()) return;
  // The limit is tested before the insert, so a tail of 4095 bytes can still take 512 more and end
  // at 4607.
  if (chunk.size() <= kMergeChunk && !chunks_.empty() && chunks_.back().size() < kMergeTail) {
    chunks_.back().insert(chunks_.back().end(), chunk.begin(), chunk.end());
  } else {
    chunks_.emplace_back(chunk.begin(), chunk.end());
  }
  size_ += chunk.size();
}

void BufferChain::push(Bytes&& chunk) {
  if (chunk.empty()) return;
  if (chunk.size() <= kMergeChunk) return push(ByteView{chunk});
  // The size must be counted before the move, which leaves `chunk` without its bytes.
  size_ += chunk.size();
  chunks_.push_back(std::move(chunk));
}

BufferChain::Cursor BufferChain::cursor() const { return Cursor(&chunks_, head_, size_); }

void BufferChain::consume(size_t n) {
  // The clamp keeps the loop from running past the last chunk. With chunks of 10 and 20 bytes and
  // head_ at 4, consume(9) takes 6, pops the first chunk, and sets head_ to 3 in the second.
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    const size_t left = chunks_.front().size() - head_;
    if (n < left) {
      head_ += n;
      return;
    }
    n -= left;
    chunks_.pop_front();
    head_ = 0;
  }
  if (!chunks_.empty() && head_ == chunks_.front().size()) {
    chunks_.pop_front();
    head_ = 0;
  }
}

Bytes BufferChain::take_all() {
  Bytes out;
  // A single untouched chunk is handed over without copying; otherwise the bytes are joined into
  // one new buffer.
  if (chunks_.size() == 1 && head_ == 0) {
    out = std::move(chunks_.front());
  } else {
    out.reserve(size_);
    auto c = cursor();
    c.read_append(out, size_);
  }
  clear();
  return out;
}

void BufferChain::clear() {
  chunks_.clear();
  head_ = 0;
  size_ = 0;
}

// ---- Cursor ----

void BufferChain::Cursor::advance(size_t n) {
  // Callers must have checked n against remaining_, as nothing here does. Taking the last byte
  // leaves chunk_ one past the last chunk, so readers test for zero bytes before they index the
  // deque.
  remaining_ -= n;
  pos_ += n;
  while (n > 0) {
    const size_t left = (*chunks_)[chunk_].size() - offset_;
    if (n < left) {
      offset_ += n;
      return;
    }
    n -= left;
    ++chunk_;
    offset_ = 0;
  }
}

std::optional<uint8_t> BufferChain::Cursor::peek() const {
  if (remaining_ == 0) return std::nullopt;
  // offset_ may sit at the end of a chunk after an advance that ended exactly on its border.
  size_t c = chunk_, o = offset_;
  while (o == (*chunks_)[c].size()) {
    ++c;
    o = 0;
  }
  return (*chunks_)[c][o];
}

std::optional<uint8_t> BufferChain::Cursor::read_u8() {
  auto b = peek();
  if (b) advance(1);
  return b;
}

size_t BufferChain::Cursor::peek_varint_length() const {
  auto b = peek();
  return b ? varint::length_from_first(*b) : 0;
}

std::optional<uint64_t> BufferChain::Cursor::read_varint() {
  const size_t n = peek_varint_length();
  if (n == 0 || n > remaining_) return std::nullopt;
  uint8_t b[varint::kMaxSize];
  read_into(b, n);
  return varint::decode(ByteView{b, n})->value;
}

bool BufferChain::Cursor::skip(size_t n) {
  if (n > remaining_) return false;
  advance(n);
  return true;
}

bool BufferChain::Cursor::read_into(uint8_t* out, size_t n) {
  if (n > remaining_) return false;
  // The copy walks on local positions; the cursor itself moves only in the advance() at the end.
  size_t c = chunk_, o = offset_, left = n;
  while (left > 0) {
    const Bytes& chunk = (*chunks_)[c];
    const size_t take = std::min(left, chunk.size() - o);
    if (take) std::memcpy(out, chunk.data() + o, take);
    out += take;
    left -= take;
    ++c;
    o = 0;
  }
  advance(n);
  return true;
}

bool BufferChain::Cursor::read_append(Bytes& out, size_t n) {
  if (n > remaining_) return false;
  const size_t at = out.size();
  out.resize(at + n);
  return read_into(out.data() + at, n);
}

std::optional<ByteView> BufferChain::Cursor::read_view(size_t n, Bytes& scratch) {
  if (n > remaining_) return std::nullopt;
  if (n == 0) return ByteView{};
  size_t c = chunk_, o = offset_;
  while (o == (*chunks_)[c].size()) {
    ++c;
    o = 0;
  }
  const Bytes& chunk = (*chunks_)[c];
  if (chunk.size() - o >= n) {
    advance(n);
    return ByteView{chunk.data() + o, n};
  }
  // Bytes left over from an earlier call would otherwise stand in front of the new ones, because
  // read_append adds at the end.
  scratch.clear();
  read_append(scratch, n);
  return ByteView{scratch};
}

}  // namespace ivra
