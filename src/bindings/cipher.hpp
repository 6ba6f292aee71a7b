#pragma once
// The cipher's side of a room: the shared cipher state, the payload filter that seals and opens
// through it, and the registry that lets a cipher reach its room.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/room.hpp"
#include "common/base/async_queue.hpp"
#include "crypto/room_cipher.hpp"

namespace ivra::py_bindings {

namespace py = pybind11;

// The cipher of one room behind its own mutex, shared by IvraCipher, the room's filter and its
// datagram path. After each call the effects of the cipher are carried out with the lock released.
class CipherState {
 public:
  CipherState(uint64_t context, crypto::CipherImpl cipher) : context_(context), cipher_(std::move(cipher)) {}

  // Runs `f(CipherImpl&)` under the lock, then the cipher's effects. A call that failed by an
  // exception leaves the state broken: every later call fails with "cipher state is broken".
  template <class F>
  auto run(F&& f) -> expected<typename std::invoke_result_t<F, crypto::CipherImpl&>::value_type, std::string>;

  crypto::PeerStatus peer_status(crypto::PeerId peer) {
    std::lock_guard lock(lock_);
    return cipher_.get_peer_status(peer);
  }
  uint64_t context() const { return context_; }

 private:
  void apply(crypto::CipherEffects effects);

  const uint64_t context_;
  std::mutex lock_;
  crypto::CipherImpl cipher_;
  bool broken_ = false;
};

// What the registry holds of a room: the room and its RPC text stream.
struct CipherRoomContext {
  std::weak_ptr<client::Room> room;
  QueueProducer<std::string> rpcs;
};

// A room's registration under its cipher's context number; removed when destroyed.
class CipherBinding {
 public:
  CipherBinding(std::shared_ptr<CipherState> state, std::shared_ptr<CipherRoomContext> context);
  ~CipherBinding();
  CipherBinding(const CipherBinding&) = delete;
  CipherBinding& operator=(const CipherBinding&) = delete;

 private:
  std::shared_ptr<CipherState> state_;
  std::shared_ptr<CipherRoomContext> context_;
};

// The room's filter when it has a cipher.
std::shared_ptr<client::RpcFilter> cipher_filter(std::shared_ptr<CipherState> state);

// Binds an IvraCipher to a new room: its cipher state, or IvraError when it already serves a room
// (or its own key cannot be made).
std::shared_ptr<CipherState> bind_cipher_to_room(const py::object& cipher);
// Whether `o` is an IvraCipher.
bool is_cipher(const py::handle& o);

void bind_cipher(py::module_& m);

template <class F>
auto CipherState::run(F&& f) -> expected<typename std::invoke_result_t<F, crypto::CipherImpl&>::value_type, std::string> {
  using T = typename std::invoke_result_t<F, crypto::CipherImpl&>::value_type;
  expected<T, std::string> out = unexpected(std::string("cipher state is broken"));
  crypto::CipherEffects effects;
  {
    std::lock_guard lock(lock_);
    if (broken_) return out;
    try {
      auto r = f(cipher_);
      if (r) {
        if constexpr (std::is_void_v<T>) out = {};
        else out = std::move(*r);
      } else {
        out = unexpected(r.error().message());
      }
    } catch (...) {
      broken_ = true;
      return out;
    }
    effects = cipher_.take_effects();
  }
  apply(std::move(effects));
  return out;
}

}  // namespace ivra::py_bindings
