#pragma once
// Every byte a remote side (the server, or a peer through it) can make this client hold has a limit,
// and every such limit is here. Past a limit the stream or the connection is closed with the
// fitting error; buffers below a limit only hold what the reader has not consumed yet.
#include <cstddef>
#include <cstdint>

namespace ivra::limits {

// QUIC receive window of one bidirectional stream (the room stream, the CONNECT stream): what the
// peer may send beyond what our reader has consumed. Large enough for a burst of room events at a
// 100 ms round trip, small enough to hold per stream. Also the ceiling of a unidirectional
// stream's window as it grows.
inline constexpr uint64_t kStreamReceiveWindow = 1 << 20;
// Bidirectional streams the server may have open at once (it opens none we accept; they are refused).
inline constexpr uint64_t kPeerBidiStreams = 100;
// Initial credit for unidirectional streams the server may open (control, QPACK, WebTransport).
inline constexpr uint64_t kPeerUniStreamsInitial = 20;
// Ceiling of that credit as it follows the open WebTransport streams. A stream counts until its
// reader is done with it, so unread streams cannot be replaced by new ones.
inline constexpr uint64_t kPeerUniStreamsMax = 100;
// QUIC receive window a unidirectional stream from the server starts with. These carry peer
// sockets, whose readers stop while the application is behind: a stopped stream holds its window.
inline constexpr uint64_t kUniStreamInitialWindow = 64 * 1024;
// How far the windows of all unidirectional streams together may grow beyond their initial
// windows. A stream's window grows, up to kStreamReceiveWindow, by what its reader consumes while
// this budget lasts; the stream gives its share back when it ends.
inline constexpr uint64_t kUniStreamsWindowGrowth = 6 << 20;
// The most that unidirectional streams can hold unread, however many there are and however far
// behind their readers are.
inline constexpr uint64_t kUniStreamsUnread = kPeerUniStreamsMax * kUniStreamInitialWindow + kUniStreamsWindowGrowth;
// QUIC receive window of the connection, shared by all streams; bounds the sum of the streams'
// unread bytes whatever the number of streams. It exceeds what the unidirectional streams can hold
// by the windows of our own two bidirectional streams, so stopped socket streams never take the
// credit that the room stream needs.
inline constexpr uint64_t kConnectionReceiveWindow = 16 << 20;
static_assert(kUniStreamsUnread + 2 * kStreamReceiveWindow <= kConnectionReceiveWindow);
// Received datagrams that wait for a reader; older ones are dropped past it (voice is
// latency-bound: 256 datagrams are several seconds of audio from a full room).
inline constexpr size_t kDatagramInbox = 256;
// Datagrams that wait to be sent (the socket or congestion control is behind); newer ones are
// refused past it rather than adding latency.
inline constexpr size_t kDatagramOutbox = 256;
// Payload of one HTTP/3 frame that is buffered whole before decoding (HEADERS, SETTINGS, DATA,
// grease frames): an answer to CONNECT and a SETTINGS frame are a few hundred bytes.
inline constexpr uint64_t kH3FramePayload = 64 * 1024;
// A decoded field section (names + values + 32 bytes per field, as RFC 9114 §4.2.2 counts it).
inline constexpr uint64_t kH3FieldSection = 16 * 1024;
// The MessagePack hello at the start of a WebTransport unidirectional stream: an address, a
// priority and a label are a few dozen bytes.
inline constexpr size_t kUniHello = 4 * 1024;
// One MessagePack value on the room stream (the hello's answer or one event). Events carry one
// peer's user data or one message; the stream decoder holds at most one value in progress and
// ends the session when a value announces more (its bytes are refused before they arrive).
inline constexpr size_t kRoomStreamValue = 16 * 1024 * 1024;
// WebTransport unidirectional streams accepted and waiting for the session's user to take them;
// further streams wait, read no further than their hellos, until the user catches up (the
// peer's stream credit bounds how many).
inline constexpr size_t kUniStreamInbox = 16;
// Those streams and the ones waiting for room after their hellos together; further streams are
// refused (STOP_SENDING). As many as the peer may have open, so only a peer that keeps ending
// streams faster than the user takes them is refused.
inline constexpr size_t kUniStreamsWaiting = kPeerUniStreamsMax;

// One message on a reliable peer socket, both ways: a peer can make us hold at most one message in
// progress per socket stream (larger incoming messages are skipped, not buffered).
inline constexpr uint64_t kSocketMessage = 10 * 1024 * 1024;
// Socket messages delivered to the application and not yet taken by it, per room. Past it the
// room's socket readers stop reading and delivering, so stream credit stops and QUIC flow control
// holds the senders back until the application catches up; it can be passed by one message (the
// one delivered last) or one datagram.
inline constexpr uint64_t kSocketUnread = 16 * 1024 * 1024;
// Socket messages being collected on a room's socket streams, counted by their announced lengths:
// a reader reserves a message's length before it reads its bytes and waits while the room's
// reservations would pass this. At least one message, so a lone message is never held back.
inline constexpr uint64_t kSocketAssembling = 16 * 1024 * 1024;
static_assert(kSocketAssembling >= kSocketMessage);

// The gateway's HTTP/1.1 answer: its status line and header fields (with any interim 1xx answers
// and the trailer fields of a chunked body counted in), one chunk-size line, and the body. The
// answer is a JSON-RPC object carrying one token, a few kilobytes at most.
inline constexpr size_t kHttpResponseHead = 64 * 1024;
inline constexpr size_t kHttpChunkLine = 4 * 1024;
inline constexpr size_t kHttpResponseBody = 1024 * 1024;

}  // namespace ivra::limits
