#pragma once
// What a room hands to its event sink and the payload hooks it runs (the cipher's seam).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "client/sockets/backlog.hpp"
#include "common/base/bytes.hpp"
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
  std::string json;  // one server event as JSON text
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

// Payload hooks of a room; nothing means "drop".
class RpcFilter {
 public:
  virtual ~RpcFilter() = default;
  virtual std::optional<Bytes> outgoing_user_data(Bytes data) = 0;
  virtual std::optional<Bytes> incoming_user_data(PeerId peer, Bytes data) = 0;
  virtual std::optional<Bytes> outgoing_message(Bytes data) = 0;
  virtual std::optional<Bytes> incoming_message(PeerId sender, Bytes data) = 0;
};

class NoFilter final : public RpcFilter {
 public:
  std::optional<Bytes> outgoing_user_data(Bytes d) override { return d; }
  std::optional<Bytes> incoming_user_data(PeerId, Bytes d) override { return d; }
  std::optional<Bytes> outgoing_message(Bytes d) override { return d; }
  std::optional<Bytes> incoming_message(PeerId, Bytes d) override { return d; }
};

}  // namespace ivra::client
