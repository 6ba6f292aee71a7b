// The two halves of a stream's state, without a connection: what the send buffer hands out, keeps
// and frees, and what the receive buffer gives its reader.
#include <gtest/gtest.h>

#include <string>

#include "transport/stream_buffers.hpp"

using ivra::Bytes;
using ivra::ByteView;
using ivra::transport::kMaxVarint;
using ivra::transport::RecvBuffer;
using ivra::transport::SendBuffer;

namespace {

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The unsent pieces, joined.
std::string unsent_text(const SendBuffer& b) {
  std::string out;
  const SendBuffer::Unsent u = b.unsent();
  for (size_t i = 0; i < u.count; ++i) out.append(u.pieces[i].begin(), u.pieces[i].end());
  return out;
}

}  // namespace

TEST(SendBuffer, HandsOutFromTheWriteOffsetAndKeepsBytesUntilAcknowledged) {
  SendBuffer b;
  ASSERT_EQ(b.append(bytes("hello"), false), SendBuffer::Append::Ok);
  ASSERT_EQ(b.append(bytes("world"), false), SendBuffer::Append::Ok);
  EXPECT_TRUE(b.sendable());
  EXPECT_EQ(unsent_text(b), "helloworld");
  EXPECT_FALSE(b.unsent().fin);

  // A packet took part of a chunk: the rest starts inside it.
  b.written(3, false);
  EXPECT_EQ(unsent_text(b), "loworld");
  b.written(7, false);
  EXPECT_FALSE(b.pending());
  EXPECT_EQ(b.unsent().count, 0u);

  // Acknowledgements free whole chunks only, in order.
  EXPECT_EQ(b.held(), 10u);
  b.acked(0, 4);
  EXPECT_EQ(b.held(), 10u);
  b.acked(4, 1);
  EXPECT_EQ(b.held(), 5u);
  b.acked(5, 5);
  EXPECT_EQ(b.held(), 0u);
  // Appending after acknowledgements continues at the stream's end.
  ASSERT_EQ(b.append(bytes("!"), true), SendBuffer::Append::Ok);
  EXPECT_EQ(unsent_text(b), "!");
  EXPECT_EQ(b.end(), 11u);
}

TEST(SendBuffer, TheEndGoesWithTheLastBytesOnly) {
  SendBuffer b;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(b.append(bytes(std::string(1, static_cast<char>('a' + i))), false), SendBuffer::Append::Ok);
  ASSERT_EQ(b.append({}, true), SendBuffer::Append::Ok);
  // More chunks than one write takes: the end must wait for the rest.
  SendBuffer::Unsent u = b.unsent();
  EXPECT_EQ(u.count, SendBuffer::kMaxPieces);
  EXPECT_FALSE(u.fin);
  // A write that takes fewer bytes than offered leaves the end unsent even when it was offered.
  b.written(16, false);
  u = b.unsent();
  EXPECT_EQ(u.count, 4u);
  EXPECT_TRUE(u.fin);
  b.written(2, true);
  EXPECT_FALSE(b.fin_sent());
  EXPECT_TRUE(b.pending());
  b.written(2, true);
  EXPECT_TRUE(b.fin_sent());
  EXPECT_FALSE(b.pending());

  // An empty stream that only finishes has the end alone to send.
  SendBuffer only_fin;
  ASSERT_EQ(only_fin.append({}, true), SendBuffer::Append::Ok);
  EXPECT_TRUE(only_fin.sendable());
  EXPECT_TRUE(only_fin.unsent().fin);
  only_fin.written(0, true);
  EXPECT_FALSE(only_fin.pending());
}

TEST(SendBuffer, RefusesWhatCannotBeSent) {
  struct Case {
    const char* name;
    void (*prepare)(SendBuffer&);
    size_t size;
    SendBuffer::Append want;
  } cases[] = {
      {"finished", [](SendBuffer& b) { (void)b.append({}, true); }, 1, SendBuffer::Append::Closed},
      {"finished, empty append", [](SendBuffer& b) { (void)b.append({}, true); }, 0, SendBuffer::Append::Closed},
      {"closed", [](SendBuffer& b) { b.close(); }, 1, SendBuffer::Append::Closed},
      {"discarded", [](SendBuffer& b) { b.discard(); }, 1, SendBuffer::Append::Closed},
      {"open", [](SendBuffer&) {}, 1, SendBuffer::Append::Ok},
  };
  for (const auto& c : cases) {
    SendBuffer b;
    c.prepare(b);
    const Bytes data(c.size, 0x61);
    EXPECT_EQ(b.append(data, false), c.want) << c.name;
  }
  // The length check must not overflow: a view claiming more than 2^62 - 1 bytes is refused
  // before anything is read from it.
  SendBuffer b;
  const uint8_t one = 1;
  ASSERT_EQ(b.append(ByteView(&one, 1), false), SendBuffer::Append::Ok);
  EXPECT_EQ(b.append(ByteView(&one, static_cast<size_t>(kMaxVarint)), false), SendBuffer::Append::TooLong);
  EXPECT_EQ(b.end(), 1u);
}

TEST(SendBuffer, FlowControlAndClosingStopSendingButDiscardAloneFreesTheBytes) {
  SendBuffer b;
  ASSERT_EQ(b.append(bytes("abc"), false), SendBuffer::Append::Ok);
  b.set_blocked(true);
  EXPECT_TRUE(b.pending());
  EXPECT_FALSE(b.sendable());
  b.set_blocked(false);
  EXPECT_TRUE(b.sendable());

  b.close();  // reset by us or stopped by the peer: bytes in flight are still referred to
  EXPECT_FALSE(b.sendable());
  EXPECT_EQ(b.held(), 3u);
  b.discard();
  EXPECT_EQ(b.held(), 0u);
  EXPECT_EQ(b.unsent().count, 0u);
}

TEST(RecvBuffer, TheReaderTakesBytesThenTheEndOnce) {
  struct Case {
    const char* name;
    void (*end)(RecvBuffer&);
    bool fin;
    std::optional<uint64_t> reset;
  } cases[] = {
      {"fin", [](RecvBuffer& b) { b.push({}, true); }, true, std::nullopt},
      {"reset", [](RecvBuffer& b) { b.reset(7); }, false, 7},
      {"closed by the connection", [](RecvBuffer& b) { b.end_by_close(); }, true, std::nullopt},
      {"reset, then closed", [](RecvBuffer& b) { b.reset(9); b.end_by_close(); }, false, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecvBuffer b;
    EXPECT_FALSE(b.readable());
    b.push(bytes("ab"), false);
    b.push(bytes("cd"), false);
    EXPECT_EQ(b.buffered(), 4u);
    RecvBuffer::Taken t = b.take();
    EXPECT_EQ(t.data, bytes("abcd"));
    EXPECT_FALSE(t.fin);
    EXPECT_FALSE(t.reset_code);
    EXPECT_FALSE(b.readable());
    EXPECT_FALSE(b.done());

    c.end(b);
    EXPECT_TRUE(b.readable());  // the end is news even without bytes
    t = b.take();
    EXPECT_TRUE(t.data.empty());
    EXPECT_EQ(t.fin, c.fin);
    EXPECT_EQ(t.reset_code, c.reset);
    EXPECT_TRUE(b.end_taken());
    EXPECT_FALSE(b.readable());
    EXPECT_TRUE(b.done());
  }
}

TEST(RecvBuffer, StoppingDropsWhatIsBufferedAndWhatFollows) {
  RecvBuffer b;
  b.push(bytes("12345"), false);
  EXPECT_EQ(b.stop(), 5u);  // the caller gives this much connection credit back
  EXPECT_TRUE(b.stopped());
  EXPECT_TRUE(b.done());
  b.push(bytes("678"), true);
  EXPECT_EQ(b.buffered(), 0u);
  EXPECT_TRUE(b.fin());

  // A stream forgotten with unread bytes reports how many it dropped.
  RecvBuffer unread;
  unread.push(bytes("xyz"), true);
  EXPECT_EQ(unread.drop(), 3u);
  EXPECT_EQ(unread.drop(), 0u);
}
