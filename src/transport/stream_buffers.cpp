/*
 * Keeps the bytes of one stream on their way between the application and ngtcp2. For sending,
 * append() moves end_ forward, unsent() shows what lies past sent_, written() moves sent_, and
 * acked() moves base_ as it frees chunks. For receiving, push() collects bytes until take() swaps
 * them out together with the end state.
 */
#include "transport/stream_buffers.hpp"

namespace ivra::transport {

SendBuffer::Append SendBuffer::append(ByteView data, bool fin) {
  if (closed_ || fin_) return Append::Closed;
  // Subtracting avoids overflow: end_ never exceeds kMaxVarint.
  if (data.size() > kMaxVarint - end_) return Append::TooLong;
  if (!data.empty()) {
    chunks_.emplace_back(data.begin(), data.end());
    end_ += data.size();
  }
  if (fin) fin_ = true;
  return Append::Ok;
}

SendBuffer::Unsent SendBuffer::unsent() const {
  Unsent out;
  uint64_t off = base_;
  for (const Bytes& c : chunks_) {
    const uint64_t c_end = off + c.size();
    if (c_end > sent_) {
      // With chunks of 10 and 5 bytes, base_ 0 and sent_ 12, the first chunk is passed over and
      // the second skips 2 and yields 3.
      const size_t skip = static_cast<size_t>(sent_ > off ? sent_ - off : 0);
      out.pieces[out.count++] = ByteView(c.data() + skip, c.size() - skip);
      if (out.count == kMaxPieces) break;
    }
    off = c_end;
  }
  // The end goes only with the last of the bytes; when the pieces ran out before them it waits.
  out.fin = fin_ && !fin_sent_ && out.count < kMaxPieces;
  return out;
}

void SendBuffer::written(uint64_t n, bool fin_written) {
  sent_ += n;
  if (sent_ > end_) sent_ = end_;
  if (fin_written && sent_ == end_) fin_sent_ = true;
}

void SendBuffer::acked(uint64_t offset, uint64_t len) {
  const uint64_t acked_end = offset + len;
  // A partly acknowledged chunk stays whole.
  while (!chunks_.empty() && base_ + chunks_.front().size() <= acked_end) {
    base_ += chunks_.front().size();
    chunks_.pop_front();
  }
}

void SendBuffer::discard() {
  closed_ = true;
  chunks_.clear();
  base_ = end_;
}

void RecvBuffer::push(ByteView data, bool fin) {
  if (!stopped_) received_.insert(received_.end(), data.begin(), data.end());
  if (fin) fin_ = true;
}

void RecvBuffer::end_by_close() {
  if (!ended()) fin_ = true;
}

size_t RecvBuffer::stop() {
  stopped_ = true;
  return drop();
}

RecvBuffer::Taken RecvBuffer::take() {
  Taken out;
  out.data.swap(received_);
  out.fin = fin_;
  out.reset_code = reset_code_;
  if (ended()) end_taken_ = true;
  return out;
}

}  // namespace ivra::transport
