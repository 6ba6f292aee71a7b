#pragma once
// What a room hands to its event sink and the payload hooks it runs (the cipher's seam).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "client/sockets/backlog.hpp"
#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"
#include "common/protocol/position.hpp"

namespace ivra::client {

enum class RoomStatus { Joining, Joined, Closed };
const char* room_status_name(RoomStatus s);  // "joining", "joined", "closed"

// What a room delivers to its event sink, in the order things happen on the pool thread.
struct StatusMessage {
  RoomStatus status;
  std::string message;
};
struct RpcMessage {
  nlohmann::json json;  // one server event, {"Name": {fields}}, every string valid UTF-8
};
struct MediaMessage {
  uint32_t room_ref = 0;  // the receiving room's reference ID
  PeerId peer_id = 0;
  uint32_t ssrc_id = 0;  // of the audio content, 0 for other kinds
  ChannelMask channel_mask = 0;
  Bytes datagram;  // the whole datagram, prefix included
};
class Socket;
struct SocketMessage {
  std::shared_ptr<Socket> socket;  // the socket it arrived on
  Bytes data;
  SocketReceipt receipt;  // counts the message as unread until the application takes it
};
using DownstreamMessage = std::variant<StatusMessage, RpcMessage, MediaMessage, SocketMessage>;
// Called on the pool thread, one message at a time; must not block.
using Downstream = std::function<void(DownstreamMessage&&)>;

// The payload filter of a room (the cipher's seam): every payload passes it after the own peer
// ID is stamped and before it leaves, and every received payload passes it before the event sink
// sees it. A filter returns the payload to pass on, or the reason it is dropped.
class RpcFilter {
 public:
  using Result = expected<Bytes, std::string>;
  virtual ~RpcFilter() = default;
  virtual Result outgoing_user_data(Bytes data) = 0;
  virtual Result incoming_user_data(PeerId peer, Bytes data) = 0;
  virtual Result outgoing_message(Bytes data) = 0;
  virtual Result incoming_message(PeerId sender, Bytes data) = 0;
  // Whole datagrams, prefix included.
  virtual Result outgoing_datagram(Bytes datagram) { return datagram; }
  virtual Result incoming_datagram(PeerId, Bytes datagram) { return datagram; }
  // Sees every delivery of the room (status changes and events) just before the event sink.
  virtual void observe(const DownstreamMessage&) {}
};

class NoFilter final : public RpcFilter {
 public:
  Result outgoing_user_data(Bytes d) override { return d; }
  Result incoming_user_data(PeerId, Bytes d) override { return d; }
  Result outgoing_message(Bytes d) override { return d; }
  Result incoming_message(PeerId, Bytes d) override { return d; }
};

}  // namespace ivra::client
