#pragma once
// The two halves of a QUIC stream's state, each a plain value without I/O: the send buffer keeps
// queued bytes until the peer acknowledges them (ngtcp2 refers to them until then), and the
// receive buffer keeps what arrived until the reader takes it. The connection decides when each
// half is touched; these classes only keep the offsets and flags consistent.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>

#include "common/base/bytes.hpp"

namespace ivra::transport {

// Stream offsets and application error codes travel as QUIC varints.
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

class SendBuffer {
 public:
  // At most this many pieces are handed to one packet write.
  static constexpr size_t kMaxPieces = 16;
  enum class Append { Ok, Closed, TooLong };
  // Queues `data` (and the end of the stream when `fin`). Refused once the stream was finished
  // or closed, and past 2^62 - 1 bytes in all.
  Append append(ByteView data, bool fin);

  // The bytes not yet handed to the connection, from the write offset on.
  struct Unsent {
    std::array<ByteView, kMaxPieces> pieces;
    size_t count = 0;
    bool fin = false;  // the end of the stream may go with these pieces (all of them fit)
  };
  Unsent unsent() const;
  // The connection wrote `n` bytes of unsent() (and the end, when `fin_written`).
  void written(uint64_t n, bool fin_written);
  // The peer acknowledged [offset, offset + len): chunks wholly below the acknowledged end go.
  void acked(uint64_t offset, uint64_t len);

  // Bytes or an end are waiting to be written.
  bool pending() const { return sent_ < end_ || (fin_ && !fin_sent_); }
  // Writable now: pending, not closed and not held back by the peer's flow control.
  bool sendable() const { return pending() && !closed_ && !blocked_; }
  // Flow control held the stream back; cleared when the peer extends the stream's credit.
  void set_blocked(bool blocked) { blocked_ = blocked; }
  // Nothing more is sent (reset by us, stopped by the peer). Queued bytes stay until acknowledged.
  void close() { closed_ = true; }
  // The stream is gone: nothing more is sent and nothing is kept.
  void discard();

  bool closed() const { return closed_; }
  bool finished() const { return fin_; }
  bool fin_sent() const { return fin_sent_; }
  uint64_t end() const { return end_; }
  uint64_t sent() const { return sent_; }
  // Bytes kept until acknowledged.
  uint64_t held() const { return end_ - base_; }

 private:
  std::deque<Bytes> chunks_;
  uint64_t base_ = 0;  // stream offset of chunks_.front()
  uint64_t sent_ = 0;  // offset handed to the connection
  uint64_t end_ = 0;   // offset after the last queued byte
  bool fin_ = false;
  bool fin_sent_ = false;
  bool blocked_ = false;
  bool closed_ = false;
};

class RecvBuffer {
 public:
  // Bytes arrived (in order: ngtcp2 reassembles). Once the reader stopped, they are dropped. The
  // peer can send no more than the stream window that the reader's consumption hands out, so
  // the buffer holds at most one window.
  void push(ByteView data, bool fin);
  // The peer reset the stream.
  void reset(uint64_t code) { reset_code_ = code; }
  // The connection is done with the stream: a stream that neither finished nor was reset reads
  // as finished.
  void end_by_close();
  // The reader stops: buffered bytes are dropped and later ones too. Returns how many were dropped
  // (their connection credit goes back).
  size_t stop();

  // Something for the reader: bytes, or an end it has not taken.
  bool readable() const { return !received_.empty() || (!end_taken_ && ended()); }
  struct Taken {
    Bytes data;
    bool fin = false;
    std::optional<uint64_t> reset_code;
  };
  // Everything buffered, with the end when it has come (which is then taken).
  Taken take();
  // Drops the buffered bytes without the reader (the stream is forgotten); returns their count.
  size_t drop() {
    const size_t n = received_.size();
    received_.clear();
    return n;
  }

  size_t buffered() const { return received_.size(); }
  bool fin() const { return fin_; }
  const std::optional<uint64_t>& reset_code() const { return reset_code_; }
  bool ended() const { return fin_ || reset_code_.has_value(); }
  bool end_taken() const { return end_taken_; }
  bool stopped() const { return stopped_; }
  // Nothing is left for the reader: it stopped, or took everything up to the end.
  bool done() const { return stopped_ || (received_.empty() && end_taken_); }

 private:
  Bytes received_;
  bool fin_ = false;
  std::optional<uint64_t> reset_code_;
  bool end_taken_ = false;  // the reader has taken the fin or the reset
  bool stopped_ = false;    // stop(): nothing is read any more
};

}  // namespace ivra::transport
