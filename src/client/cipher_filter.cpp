/*
 * Carries a room's payloads through its cipher and the cipher's side effects back to the room. The
 * filter hands user data, messages and datagrams to the shared state, which runs the cipher under
 * its lock and calls apply once that lock is released. There the weakly held link is looked up;
 * opened user data goes out as events, then the room may be asked to send its own again. A binding
 * attaches the link and detaches it on destruction, and effects that find no link are dropped.
 */
#include "client/cipher_filter.hpp"

#include "client/room.hpp"
#include "common/base/json.hpp"
#include "common/msgpack/msgpack.hpp"
#include "common/protocol/api.hpp"

namespace ivra::client {
namespace {

using crypto::CipherImpl;

// Whether every map key inside `v` is a string (what a JSON object can hold).
bool json_keys(const msgpack::Value& v) {
  if (const msgpack::Map* m = v.map()) {
    for (const auto& e : *m)
      if (!e.key.string() || !json_keys(e.value)) return false;
  } else if (const msgpack::Array* a = v.array()) {
    for (const auto& e : *a)
      if (!json_keys(e)) return false;
  }
  // Scalars, strings and empty containers pass; a map such as {"a": {1: 2}} fails by its inner
  // key.
  return true;
}

class CryptoRpcFilter final : public RpcFilter {
 public:
  explicit CryptoRpcFilter(std::shared_ptr<CipherState> state) : state_(std::move(state)) {}

  Result outgoing_user_data(Bytes d) override {
    return state_->run([&](CipherImpl& c) { return c.encrypt_user_data(d); });
  }
  Result incoming_user_data(PeerId peer, Bytes d) override {
    return state_->run([&](CipherImpl& c) { return c.decrypt_user_data(peer, d); });
  }
  Result outgoing_message(Bytes d) override {
    return state_->run([&](CipherImpl& c) { return c.encrypt_message(d); });
  }
  Result incoming_message(PeerId sender, Bytes d) override {
    return state_->run([&](CipherImpl& c) { return c.decrypt_message(sender, d); });
  }
  // A datagram's own bytes become the sealed or opened datagram (the cipher reuses buffers).
  Result outgoing_datagram(Bytes d) override {
    auto done = state_->run([&](CipherImpl& c) { return c.seal_datagram(d); });
    if (!done) return unexpected(std::move(done.error()));
    return d;
  }
  Result incoming_datagram(PeerId peer, Bytes d) override {
    auto done = state_->run([&](CipherImpl& c) { return c.open_datagram(peer, d); });
    if (!done) return unexpected(std::move(done.error()));
    return d;
  }
  void observe(const DownstreamMessage& m) override {
    // A status change (every reconnection) empties the peer table; events say who left.
    if (std::holds_alternative<StatusMessage>(m)) {
      (void)state_->run([](CipherImpl& c) -> expected<void, crypto::CryptoError> {
        // The result is ignored: observe returns nothing, so it has no way to report a broken
        // cipher state.
        c.room_left();
        return {};
      });
    } else if (auto* rpc = std::get_if<RpcMessage>(&m)) {
      (void)state_->run([&](CipherImpl& c) -> expected<void, crypto::CryptoError> {
        c.on_event(rpc->json);
        return {};
      });
    }
  }

 private:
  std::shared_ptr<CipherState> state_;
};

}  // namespace

nlohmann::json peer_changed_event(PeerId peer, const Bytes& plaintext) {
  nlohmann::json user_data = plaintext;  // an array of byte values
  // The single byte 0x05 unpacks to the number 5, but the bytes 0x68 0x69 hold two values, so they
  // stay [104, 105].
  if (auto v = msgpack::unpack_exact(plaintext); v && json_keys(*v))
    if (auto j = api::value_to_json(*v)) user_data = std::move(*j);
  nlohmann::json event;
  event["PeerChanged"] = {{"peer_id", peer}, {"user_data", std::move(user_data)}};
  make_utf8(event);  // a peer's strings need not be text
  return event;
}

void CipherState::attach(std::weak_ptr<const CipherRoomLink> link) {
  std::lock_guard lock(link_lock_);
  link_ = std::move(link);
}

void CipherState::apply(crypto::CipherEffects effects) {
  if (effects.empty()) return;
  std::shared_ptr<const CipherRoomLink> link;
  {
    // Held just long enough to take a strong reference; the callbacks run unlocked, so a delivery
    // already under way can finish after detach returns.
    std::lock_guard lock(link_lock_);
    link = link_.lock();
  }
  if (!link) return;  // the room is gone
  for (auto& [peer, user_data] : effects.opened_user_data)
    if (link->deliver) link->deliver(peer_changed_event(peer, user_data));
  if (effects.resend_user_data)
    if (auto room = link->room.lock()) room->resend_user_data();
}

CipherBinding::CipherBinding(std::shared_ptr<CipherState> state, std::shared_ptr<const CipherRoomLink> link)
    : state_(std::move(state)), link_(std::move(link)) {
  // Uses the members because the parameters have been moved from; the state keeps only a weak
  // reference, and link_ keeps the link alive.
  state_->attach(link_);
}

std::shared_ptr<RpcFilter> cipher_filter(std::shared_ptr<CipherState> state) {
  return std::make_shared<CryptoRpcFilter>(std::move(state));
}

}  // namespace ivra::client
