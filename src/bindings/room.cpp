// IvraRoom, IvraDatagram, IvraConnectionStats, IvraRpcStream and IvraDatagramStream, and the
// room's event sink that feeds them from the pool thread.
#include "bindings/room.hpp"

#include <pybind11/stl.h>

#include "bindings/bridge.hpp"
#include "bindings/cipher.hpp"
#include "bindings/convert.hpp"
#include "bindings/error.hpp"
#include "bindings/module.hpp"
#include "client/authorization.hpp"
#include "client/connect_cycle.hpp"
#include "client/platform.hpp"
#include "client/room_events.hpp"
#include "client/stamp.hpp"

namespace ivra::py_bindings {
namespace {

using client::RoomStatus;

// The IvraRoom object: the long-lived strong reference to the native room.
class PyRoom {
 public:
  // Takes over all three parts from join_room; cipher is null for a room joined without one.
  PyRoom(std::shared_ptr<client::Room> room, std::shared_ptr<RoomQueues> queues,
         std::unique_ptr<client::CipherBinding> cipher)
      : room_(std::move(room)), queues_(std::move(queues)), cipher_(std::move(cipher)) {}
  // Runs when Python drops the IvraRoom. The order matters: the cipher binding goes first, while
  // the queues and the room it is linked to still exist. The room is closed explicitly because
  // others may hold shared references to it, so releasing room_ alone need not end the connection.
  ~PyRoom() {
    cipher_.reset();  // the cipher can no longer reach the room
    queues_->close();
    if (room_) room_->close();
  }

  std::shared_ptr<client::Room> room_;
  // Streams handed to Python copy one delivery pointer out of here, so an iterator can outlive the
  // IvraRoom it came from.
  std::shared_ptr<RoomQueues> queues_;
  // Null without a cipher; dump_room reports exactly this as its "cipher" flag.
  std::unique_ptr<client::CipherBinding> cipher_;
};

// A second call to rpcs() wraps the same delivery again, so two loops over one room draw from one
// source of events instead of getting a copy each.
struct PyRpcStream {
  std::shared_ptr<StreamDelivery> delivery;
};
// Shares its delivery in the same way as PyRpcStream, here for voice datagrams.
struct PyDatagramStream {
  std::shared_ptr<StreamDelivery> delivery;
};

// The one conversion of an event to Python: the core has made every string valid UTF-8.
py::object rpc_to_python(nlohmann::json&& event) {
  try {
    return from_json(event);
  } catch (py::error_already_set& e) {
    // Replaces the Python exception with a module error that keeps its text, so the caller sees a
    // failed conversion as an RPC conversion error and not as an unrelated Python type.
    raise(ModuleError{ModuleError::Kind::RpcConversion, py::str(e.value()).cast<std::string>()});
  }
}

// Casting an rvalue moves the item into the new Python object, so the datagram's payload is not
// copied on this step.
py::object datagram_to_python(DatagramItem&& d) { return py::cast(std::move(d)); }

// Re-checks the join result each time it changes, until it is decided.
struct JoinWaiter : std::enable_shared_from_this<JoinWaiter> {
  using JoinResult = client::JoinResult;
  // The Python future's native side; joined() returns the future, check() completes it.
  std::shared_ptr<FutureHandle> handle;
  std::shared_ptr<client::JoinWatch> watch;
  // A true result from wait() means the join is still undecided and the callback will call check()
  // again. That callback owns a shared pointer to the waiter, which keeps it alive after joined()
  // has returned; shared_from_this() therefore needs the waiter to be created with make_shared.
  void check() {
    JoinResult now;
    bool gone = false;
    if (watch->wait([self = shared_from_this()] { self->check(); }, now, gone)) return;
    // Python objects are built inside this callable and not in check() itself, which may be
    // running from the watch's callback. The result is captured by value because the local is gone
    // once check() returns.
    handle->complete([now]() -> py::object {
      if (now.state == JoinResult::State::Joined) return py::make_tuple(now.own_peer_id, now.room_id, now.customer);
      if (now.state == JoinResult::State::Failed) raise(ModuleError{ModuleError::Kind::JoinFailed, now.message});
      // Reached when the result is neither Joined nor Failed, meaning that waiting ended without a
      // decision.
      raise(ModuleError{ModuleError::Kind::RoomClosed, {}});
    });
  }
};

// Each call makes its own waiter and future, so several tasks can wait for the same room
// independently.
py::object joined(PyRoom& self) {
  auto waiter = std::make_shared<JoinWaiter>();
  waiter->handle = FutureHandle::create();
  waiter->watch = self.room_->join_watch();
  // Handle and watch must both be set before this call: if the join is already decided, check()
  // completes the future right here, before it is returned.
  waiter->check();
  return waiter->handle->future();
}

// Collects the state as JSON first and converts it to Python in one step at the end, so the native
// parts need no Python types.
py::dict dump_room(PyRoom& self) {
  client::Room& room = *self.room_;
  nlohmann::json j;
  j["cipher"] = self.cipher_ != nullptr;
  j["gateway"] = room.gateway() ? nlohmann::json(room.gateway()->text) : nlohmann::json(nullptr);
  // The callback works on the room's own hello and returns a separate JSON value, so nothing
  // refers to the hello after with_hello() ends.
  j["hello"] = room.with_hello([](const api::HelloRoom& h) {
    nlohmann::json hello;
    // A fixed text stands in for the token, so printing a dump does not reveal that field.
    hello["token"] = "<redacted>";
    if (h.room_id) hello["room_id"] = *h.room_id;
    // User data is held either as packed bytes or as a value. It is left out just when it is bytes
    // of length zero; a value is shown even if it is empty.
    if (const Bytes* b = h.user_data.bytes(); !b || !b->empty()) {
      // Both forms are shown as MessagePack bytes: an empty object held as a value, for instance,
      // packs to the single byte 0x80.
      const Bytes packed = b ? *b : msgpack::pack(*h.user_data.value());
      hello["user_data"] = packed;
    }
    if (h.parameters.is_object() && !h.parameters.empty()) hello["parameters"] = h.parameters;
    if (!h.channel_masks.empty()) {
      nlohmann::json masks = nlohmann::json::array();
      // The braces form a two-element array because the first element is a number, so peer 7 with
      // mask 3 is added as [7, 3]. A JSON object would have to turn the peer IDs into strings.
      for (auto [peer, mask] : h.channel_masks) masks.push_back({peer, mask});
      hello["channel_masks"] = masks;
    }
    if (!h.positions.empty()) {
      nlohmann::json ps = nlohmann::json::array();
      for (const auto& p : h.positions) ps.push_back(position_to_json(p));
      hello["positions"] = ps;
    }
    if (!h.platform_identifiers.empty()) hello["platform_identifiers"] = h.platform_identifiers;
    return hello;
  });
  j["id"] = room.id();
  j["is_closed"] = room.is_closed();
  using JoinResult = client::JoinResult;
  const JoinResult r = room.join_watch()->get();
  // Every state other than Pending and Joined is printed as a failure with its message.
  j["join"] = r.state == JoinResult::State::Pending  ? "pending"
              : r.state == JoinResult::State::Joined ? "joined"
                                                     : "failed: " + r.message;
  j["own_peer_id"] = room.own_peer_id() ? nlohmann::json(*room.own_peer_id()) : nlohmann::json(nullptr);
  j["server_address"] = room.server_address() ? nlohmann::json(*room.server_address()) : nlohmann::json(nullptr);
  // The top level was filled by key, so it is a JSON object and converts to a dict.
  return from_json(j).cast<py::dict>();
}

}  // namespace

// ---- RoomQueues, RoomSink ----

RoomQueues::RoomQueues()
    : rpc_delivery(QueueDelivery<nlohmann::json>::create(rpcs, &rpc_to_python)),
      datagram_delivery(QueueDelivery<DatagramItem>::create(datagrams, &datagram_to_python)),
      socket_delivery(QueueDelivery<SocketItem>::create(sockets, &socket_message_to_python)) {}

// Called from ~PyRoom before the native room closes. The room's callback owns its RoomSink
// separately, so a message may still be handled after this point and is then pushed to a closed
// queue.
void RoomQueues::close() {
  rpcs->close();
  datagrams->close();
  sockets->close();
}

// Sorts the room's messages into three queues by their variant type. It handles native data alone
// and needs no GIL; the functions passed to the deliveries in the RoomQueues constructor turn
// items into Python objects later. A message type not listed here is dropped without notice, so a
// new one needs its own branch.
void RoomSink::handle(client::DownstreamMessage&& message) {
  if (auto* status = std::get_if<client::StatusMessage>(&message)) {
    // Status changes share the queue of the RPCs, so Python sees both in the order in which they
    // were handled.
    rpcs_.push(client::status_event(*status));
  } else if (auto* rpc = std::get_if<client::RpcMessage>(&message)) {
    rpcs_.push(std::move(rpc->json));
  } else if (auto* media = std::get_if<client::MediaMessage>(&message)) {
    // The small fields are copied, while the payload is moved out of the message.
    datagrams_.push(
        DatagramItem{media->room_ref, media->peer_id, media->ssrc_id, media->channel_mask, std::move(media->datagram)});
  } else if (auto* socket = std::get_if<client::SocketMessage>(&message)) {
    sockets_.push(SocketItem{std::move(socket->socket), std::move(socket->data), std::move(socket->receipt)});
  }
}

// ---- join_room ----

py::object join_room(std::shared_ptr<client::ConnectionPool> pool, const std::string& gateway, py::object token,
                     py::object room_name, py::object user_data, py::object parameters, py::object channel_masks,
                     py::object cipher, py::object authorization) {
  // The authorization: given as text or as a value, or built from the separate arguments.
  expected<api::HelloRoom, std::string> parsed;
  // A given authorization takes precedence: token, room_name, user_data, parameters and
  // channel_masks are then not read at all. Text goes to the authorization parser, and other
  // values are converted to JSON first.
  if (!authorization.is_none()) {
    parsed = PyUnicode_Check(authorization.ptr())
                 ? client::parse_authorization(utf8_text(authorization, "join_room() argument 'authorization'"))
                 : client::authorization_from_value(to_json(authorization, "join_room() argument 'authorization'"));
  } else {
    if (token.is_none()) throw py::type_error("join_room() needs either `token` or `authorization`");
    nlohmann::json j;
    // Keys are set just for arguments that were passed, so an omitted one is absent from the JSON
    // instead of null. Note the change of name from room_name to room_id.
    j["token"] = utf8_text(token, "join_room() argument 'token'");
    if (!room_name.is_none()) j["room_id"] = utf8_text(room_name, "join_room() argument 'room_name'");
    if (!user_data.is_none()) j["user_data"] = to_json(user_data, "join_room() argument 'user_data'");
    if (!parameters.is_none()) j["parameters"] = to_json(parameters, "join_room() argument 'parameters'");
    if (!channel_masks.is_none()) {
      nlohmann::json masks = nlohmann::json::array();
      for (auto [peer, mask] : to_peer_masks(channel_masks)) masks.push_back({peer, mask});
      j["channel_masks"] = masks;
    }
    // Ends in the same result type as the other branch, so one check below covers both ways of
    // giving the authorization.
    parsed = client::authorization_from_value(j);
  }
  // Bad input is refused here and at the URL check, before a cipher is bound or a room created, so
  // there is nothing to undo.
  if (!parsed) raise(ModuleError{ModuleError::Kind::BadAuthorization, parsed.error()});
  api::HelloRoom hello = std::move(*parsed);
  // Appended to whatever identifiers the authorization already carried, not put in their place.
  for (std::string& id : client::platform_identifiers()) hello.platform_identifiers.push_back(std::move(id));

  // A gateway given without a scheme gets https, so a bare host:8443 is accepted, while text that
  // already contains "://" is left as it is.
  const std::string url = gateway.find("://") == std::string::npos ? "https://" + gateway : gateway;
  auto uri = Uri::parse(url);
  if (!uri) raise(ModuleError{ModuleError::Kind::BadGatewayUrl, "'" + url + "' is not a valid absolute URL"});

  // A cipher serves this room from here on; the room registers with it once it exists.
  std::shared_ptr<client::CipherState> cipher_state = cipher.is_none() ? nullptr : bind_cipher_to_room(cipher);
  // The room receives a filter object in both cases; NoFilter fills the place when there is no
  // cipher.
  auto filter = cipher_state ? client::cipher_filter(cipher_state) : std::make_shared<client::NoFilter>();

  // Queues and sink have to exist before the room, which is given the callback on creation and may
  // deliver through it from another thread.
  auto queues = std::make_shared<RoomQueues>();
  auto sink = std::make_shared<RoomSink>(*queues);
  // The callback owns the sink through its captured shared pointer, so the sink lives as long as
  // the callback and does not depend on the PyRoom created below.
  auto room = client::Room::create(
      pool, *uri, std::move(hello), std::move(filter),
      [sink](client::DownstreamMessage&& m) { sink->handle(std::move(m)); }, connect_cycle_factory());
  std::unique_ptr<client::CipherBinding> binding;
  if (cipher_state) {
    // Peers whose user data opens after a password change arrive on the event stream.
    auto deliver = [events = QueueProducer<nlohmann::json>(queues->rpcs)](nlohmann::json event) { events.push(std::move(event)); };
    // Has to follow the creation of the room, since the link takes the room itself along with the
    // function that delivers late events.
    binding = std::make_unique<client::CipherBinding>(cipher_state,
                                                      std::make_shared<client::CipherRoomLink>(client::CipherRoomLink{room, deliver}));
  }
  // Python takes ownership of the PyRoom here, so its destructor, and with it the closing of the
  // room, follows the Python object's lifetime.
  return py::cast(std::make_unique<PyRoom>(std::move(room), std::move(queues), std::move(binding)));
}

// The single place in these bindings that chooses how rooms connect; join_room passes the result
// to Room::create.
client::ConnectCycleFactory connect_cycle_factory() { return client::connect_cycles(); }

// ---- registration ----

void bind_room(py::module_& m) {
  // Registered without a constructor, so Python code cannot create an IvraRoom directly and gets
  // one from join_room.
  py::class_<PyRoom>(m, "IvraRoom",
                     "IVRA room for voice chat communication.\n\n"
                     "Receive voice and events with two loops::\n\n"
                     "    async for datagram in room.datagrams():\n"
                     "        decoders[datagram.peer_id].push(datagram.data)\n\n"
                     "    async for rpc in room.rpcs():\n"
                     "        print(rpc)  # e.g. {\"PeerJoined\": {...}}\n")
      .def_property_readonly("id", [](PyRoom& s) { return s.room_->id(); }, "Get the room's unique reference ID.")
      .def_property_readonly(
          "name", [](PyRoom& s) { return s.room_->with_hello([](const api::HelloRoom& h) { return h.room_id; }); },
          "Get the room name, once known.")
      .def_property_readonly(
          "customer",
          [](PyRoom& s) -> std::optional<std::string> {
            client::JoinResult r = s.room_->join_watch()->get();
            // Before the join, and after a failed one, the property is None and does not raise.
            if (r.state != client::JoinResult::State::Joined) return std::nullopt;
            return r.customer;
          },
          "Get the customer the room belongs to, once joined.")
      .def_property_readonly("own_peer_id", [](PyRoom& s) { return s.room_->own_peer_id(); }, "Get the own peer ID, once joined.")
      .def_property_readonly(
          "stats",
          [](PyRoom& s) -> py::object {
            // A plain native value, filled while the GIL is released; None and the stats object
            // are created after the inner block has taken the GIL back.
            std::optional<transport::QuicStats> st;
            {
              py::gil_scoped_release release;
              st = s.room_->stats();
            }
            if (!st) return py::none();
            return py::cast(ConnectionStats::from(*st));
          },
          "Get current connection statistics for the room, if connected.")
      .def("joined", &joined,
           "joined(self)\n--\n\nWait until the room is joined; resolves to (own_peer_id, room_id, customer).\n\n"
           ":rtype: typing.Awaitable[typing.Tuple[builtins.int, builtins.str, builtins.str]]\n\n"
           "Raises IvraError if the room is closed before it was joined.")
      .def(
          "rpcs", [](PyRoom& s) { return PyRpcStream{s.queues_->rpc_delivery}; },
          "rpcs(self)\n--\n\nGet an async iterator for RPCs and status changes, delivered as dicts.")
      .def(
          "datagrams", [](PyRoom& s) { return PyDatagramStream{s.queues_->datagram_delivery}; },
          "datagrams(self)\n--\n\nGet an async iterator for datagrams.")
      .def(
          "send_rpc",
          [](PyRoom& s, py::object rpc) {
            // The conversion to JSON reads Python objects and can raise by itself; a call that the
            // room refuses comes back as an error text and becomes a ValueError.
            if (auto sent = s.room_->send_rpc(to_json(rpc, "send_rpc() argument 'rpc'")); !sent)
              throw py::value_error(sent.error());
          },
          py::arg("rpc"),
          "send_rpc(self, rpc)\n--\n\nSend an RPC command to the room.\n\n"
          "Raises ValueError when the call does not fit the room's schema; nothing is sent then.\n\n"
          "Example: room.send_rpc({\"SendMessage\": {\"peer_ids\": [], \"message\": {\"text\": \"hi\"}}})")
      .def(
          "send_datagram",
          [](PyRoom& s, py::bytes data) {
            // Views the memory of the Python bytes object, which the data argument keeps alive for
            // the whole call.
            const std::string_view v = data;
            Bytes bytes;
            // Room for the sealed form: a cipher seals into the buffer that its last datagram came
            // in and keeps this one for the next.
            bytes.reserve(v.size() + crypto::kDatagramOverhead);
            // Copies into the capacity reserved above, so the assignment causes no second
            // allocation and the spare room for the seal remains.
            bytes.assign(v.begin(), v.end());
            // Stamping comes before sending because send_datagram takes the buffer by move. The
            // own peer ID may still be unset at this point, if the room is not joined yet.
            auto stamped = client::stamp_own_peer_id(std::move(bytes), s.room_->own_peer_id());
            // A refused stamp raises here, so the datagram is not passed to the room.
            if (!stamped) raise_text(stamped.error());
            if (auto sent = s.room_->send_datagram(std::move(*stamped)); !sent) raise_text(sent.error());
          },
          py::arg("data"),
          "send_datagram(self, data)\n--\n\nSend a voice datagram to the room.\n\n"
          "data: Encoded datagram bytes (from IvraEncoder.pop()). Datagrams from an encoder created with\n"
          "peer_id 0 get the own peer ID stamped in here; a datagram claiming a different sender is rejected.")
      .def(
          "set_channel_masks",
          [](PyRoom& s, py::dict masks, bool reset) {
            nlohmann::json pairs = nlohmann::json::array();
            for (auto [peer, mask] : to_peer_masks(masks)) pairs.push_back({peer, mask});
            nlohmann::json call;
            // Here the inner pairs start with strings, so the JSON library builds an object,
            // unlike the numeric pairs above. Masks of {7: 3} with the default reset give
            // {"SetChannelMasks": {"masks": [[7, 3]], "reset": true}}.
            call["SetChannelMasks"] = {{"masks", pairs}, {"reset", reset}};
            (void)s.room_->send_rpc(call);  // always a valid call
          },
          py::arg("masks"), py::arg("reset") = true,
          "set_channel_masks(self, masks, reset=True)\n--\n\nTell the server which channels of which peers to receive.\n\n"
          "masks: Mapping of peer ID to channel bitmask. Peer ID 0 sets the default for all peers.\n"
          "reset: Whether to drop masks not mentioned here (default: True)")
      .def(
          "sockets", [](PyRoom& s) { return PySocketStream{s.queues_->socket_delivery}; },
          "sockets(self)\n--\n\nGet an async iterator for incoming socket messages, from sockets opened on either side.")
      .def(
          "create_socket",
          [](PyRoom& s, uint32_t remote_peer_id, py::object kind, int32_t priority, int32_t label) {
            // The default for kind is Ellipsis and is resolved here at call time. pybind11
            // converts default values during registration, and bind_room runs before bind_socket
            // has registered IvraSocketType, so an enum member could not serve as the default.
            const client::SocketType type = socket_type_from_python(kind);
            auto socket = s.room_->sockets()->create_socket(type, remote_peer_id, priority, label);
            if (!socket) raise_text(socket.error());
            return socket_to_python(std::move(*socket));
          },
          py::arg("remote_peer_id"), py::arg("kind") = py::ellipsis(), py::arg("priority") = 0, py::arg("label") = 0,
          "create_socket(self, remote_peer_id, kind=..., priority=0, label=0)\n--\n\n"
          "Open a socket to a peer for arbitrary data.\n\n"
          "Sockets live on the room's connection; after a reconnect they are closed and have to be\n"
          "created again. The remote peer sees the socket once the first message arrives, as an\n"
          "`IvraSocketMessage` on its `sockets()` stream.\n\n"
          "Args:\n"
          "    remote_peer_id: The peer to talk to\n"
          "    kind: Reliable (ordered, retransmitted) or Unreliable (default: Reliable)\n"
          "    priority: Scheduling priority relative to other sockets (default: 0)\n"
          "    label: Application-defined tag visible to the remote peer (default: 0)")
      .def("close", [](PyRoom& s) { s.room_->close(); }, "close(self)\n--\n\nClose the room connection.")
      .def("dump", &dump_room, "dump(self)\n--\n\nDump the room state for debugging.")
      .def("__enter__", [](PyRoom&) {}, "__enter__(self)\n--\n\nReturns None; the room closes when the block ends.")
      .def(
          "__exit__", [](PyRoom& s, py::object, py::object, py::object) { s.room_->close(); }, py::arg("exc_type"),
          py::arg("exc_value"), py::arg("traceback"), "__exit__(self, exc_type, exc_value, traceback)\n--\n\nClose the room.");

  // A snapshot: reading room.stats again creates a new object, and one already held does not
  // change.
  py::class_<ConnectionStats>(m, "IvraConnectionStats", "Statistics for the underlying connection of a room.")
      .def_readonly("udp_tx_datagrams", &ConnectionStats::udp_tx_datagrams, "The amount of outgoing UDP datagrams observed")
      .def_readonly("udp_tx_bytes", &ConnectionStats::udp_tx_bytes,
                    "The total amount of bytes which have been transferred inside outgoing UDP datagrams")
      .def_readonly("udp_tx_loss", &ConnectionStats::udp_tx_loss, "The packet loss percentage of outgoing UDP datagrams")
      .def_readonly("udp_rx_datagrams", &ConnectionStats::udp_rx_datagrams, "The amount of incoming UDP datagrams observed")
      .def_readonly("udp_rx_bytes", &ConnectionStats::udp_rx_bytes,
                    "The total amount of bytes which have been transferred inside incoming UDP datagrams")
      .def_readonly("cwnd", &ConnectionStats::cwnd, "Current congestion window of the connection")
      .def_readonly("congestion_events", &ConnectionStats::congestion_events, "Congestion events on the connection")
      .def_readonly("rtt", &ConnectionStats::rtt,
                    "Current best estimate of the connection latency (round-trip-time) in milliseconds");

  // The data property builds a new bytes object on each read, so callers that use the payload
  // repeatedly should keep the result.
  py::class_<DatagramItem>(m, "IvraDatagram", "A voice datagram received from a peer.")
      .def_readonly("room_ref", &DatagramItem::room_ref, "The room reference ID")
      .def_readonly("peer_id", &DatagramItem::peer_id, "The peer ID of the sender")
      .def_readonly("ssrc_id", &DatagramItem::ssrc_id,
                    "Identifier of the media source, distinguishing successive streams of the same peer")
      .def_readonly("channel_mask", &DatagramItem::channel_mask, "Bitmask of the channels the datagram was transmitted on")
      .def_property_readonly(
          "data", [](const DatagramItem& d) { return py::bytes(reinterpret_cast<const char*>(d.data.data()), d.data.size()); },
          "Get the raw datagram data as bytes.")
      .def("__repr__", [](const DatagramItem& d) {
        // Large enough for 64 bits in hex: "0x", 16 digits and the terminator take 19 characters.
        char mask[24];
        std::snprintf(mask, sizeof mask, "%#llx", static_cast<unsigned long long>(d.channel_mask));
        // The # flag adds no prefix to zero, which would print as a bare "0", so this case is
        // written out to match masks such as 0x5.
        if (d.channel_mask == 0) std::snprintf(mask, sizeof mask, "0x0");
        return "IvraDatagram(peer_id=" + std::to_string(d.peer_id) + ", ssrc_id=" + std::to_string(d.ssrc_id) +
               ", channel_mask=" + mask + ", len=" + std::to_string(d.data.size()) + ")";
      });

  // Registering the stream classes after IvraRoom works because pybind11 looks up a return type
  // when the method is called, not when it is defined.
  py::class_<PyDatagramStream>(m, "IvraDatagramStream", "Async iterator over incoming datagrams.")
      .def("__aiter__", [](py::object self) { return self; }, "__aiter__(self)\n--\n\n")
      .def(
          "__anext__",
          [](PyDatagramStream& s) { return s.delivery->anext(); },
          "__anext__(self)\n--\n\nThe next datagram, or None once the room is gone.");

  py::class_<PyRpcStream>(m, "IvraRpcStream", "Async iterator over incoming RPCs, each a dict with the event name as its only key.")
      .def("__aiter__", [](py::object self) { return self; }, "__aiter__(self)\n--\n\n")
      .def(
          "__anext__", [](PyRpcStream& s) { return s.delivery->anext(); },
          "__anext__(self)\n--\n\nThe next event as a dict, or None once the room is gone.");
}

// Translates the transport's counters to the names and units Python sees; packets are reported as
// datagrams.
ConnectionStats ConnectionStats::from(const transport::QuicStats& s) {
  ConnectionStats c;
  c.udp_tx_datagrams = s.packets_sent;
  c.udp_tx_bytes = s.bytes_sent;
  // Lost packets as a percentage of those sent: 5 lost out of 200 gives 2.5. With nothing sent yet
  // the loss is 0, which avoids a division by zero.
  c.udp_tx_loss = s.packets_sent ? static_cast<float>(static_cast<double>(s.lost_packets) / static_cast<double>(s.packets_sent) * 100.0) : 0.0f;
  c.udp_rx_datagrams = s.packets_received;
  c.udp_rx_bytes = s.bytes_received;
  c.cwnd = s.cwnd;
  c.congestion_events = s.congestion_events;
  // Microseconds to milliseconds with the fraction kept, so 23500 becomes 23.5.
  c.rtt = static_cast<float>(static_cast<double>(s.rtt_us) / 1000.0);
  return c;
}

}  // namespace ivra::py_bindings
