#pragma once
// The cipher's side of a room: the cipher state shared by the room's filter, its datagram path
// and the application's cipher object; the payload filter that seals and opens through it; and
// the link through which the cipher's effects reach the room (its event stream, the own user data
// sent again).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "client/downstream.hpp"
#include "common/base/expected.hpp"
#include "crypto/room_cipher.hpp"

namespace ivra::client {

class Room;

// What a cipher's effects reach: the room, asked to send its own user data again after a new own
// key, and the room's event stream, which gets a "PeerChanged" event for each peer whose stored
// user data opens after a password change.
struct CipherRoomLink {
  std::weak_ptr<Room> room;
  std::function<void(nlohmann::json event)> deliver;  // any thread; must not block
};

// The cipher of one room behind its own mutex. After each call the effects of the cipher are
// carried out with the lock released, through the link while one is attached.
class CipherState {
 public:
  explicit CipherState(crypto::CipherImpl cipher) : cipher_(std::move(cipher)) {}

  // Runs `f(CipherImpl&)` under the lock, then the cipher's effects. A call that failed by an
  // exception leaves the state broken: every later call fails with "cipher state is broken".
  template <class F>
  auto run(F&& f) -> expected<typename std::invoke_result_t<F, crypto::CipherImpl&>::value_type, std::string>;

  crypto::PeerStatus peer_status(crypto::PeerId peer) {
    std::lock_guard lock(lock_);
    return cipher_.get_peer_status(peer);
  }

  // The link is held weakly: the state never keeps a room alive. A later attach replaces it.
  void attach(std::weak_ptr<const CipherRoomLink> link);
  void detach() { attach({}); }

 private:
  void apply(crypto::CipherEffects effects);

  std::mutex lock_;
  crypto::CipherImpl cipher_;
  bool broken_ = false;
  std::mutex link_lock_;  // never held together with lock_
  std::weak_ptr<const CipherRoomLink> link_;
};

// A room's link to its cipher state, attached while this object lives.
class CipherBinding {
 public:
  CipherBinding(std::shared_ptr<CipherState> state, std::shared_ptr<const CipherRoomLink> link);
  ~CipherBinding() { state_->detach(); }
  CipherBinding(const CipherBinding&) = delete;
  CipherBinding& operator=(const CipherBinding&) = delete;

 private:
  std::shared_ptr<CipherState> state_;
  std::shared_ptr<const CipherRoomLink> link_;
};

// The room's filter when it has a cipher: payloads are sealed and opened through `state`, and the
// cipher follows the room's deliveries (who left, every status change).
std::shared_ptr<RpcFilter> cipher_filter(std::shared_ptr<CipherState> state);

// {"PeerChanged": {"peer_id": ..., "user_data": ...}} for user data that opened: the plaintext as
// its one MessagePack value when JSON can express it, else as an array of its bytes.
nlohmann::json peer_changed_event(PeerId peer, const Bytes& plaintext);

template <class F>
auto CipherState::run(F&& f) -> expected<typename std::invoke_result_t<F, crypto::CipherImpl&>::value_type, std::string> {
  using T = typename std::invoke_result_t<F, crypto::CipherImpl&>::value_type;
  std::optional<std::invoke_result_t<F, crypto::CipherImpl&>> r;
  crypto::CipherEffects effects;
  {
    std::lock_guard lock(lock_);
    if (!broken_) {
      try {
        r.emplace(f(cipher_));
      } catch (...) {
        broken_ = true;
      }
      // Most calls (every datagram) leave none, and then nothing is moved or carried out.
      if (r && cipher_.has_effects()) effects = cipher_.take_effects();
    }
  }
  if (!effects.empty()) apply(std::move(effects));
  // Error texts are made only for errors: a text this long is allocated.
  if (!r) return unexpected(std::string("cipher state is broken"));
  if (!*r) return unexpected(r->error().message());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**r);
  }
}

}  // namespace ivra::client
