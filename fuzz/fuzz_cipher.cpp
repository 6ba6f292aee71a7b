// Opens arbitrary bytes as sealed datagrams, messages and user data with a fixed key. Checks: no
// crash, and a refused record leaves the replay window and the peer's status as they were.
// Input: a mode byte, then the record. Mode & 3: 0 a datagram of peer 1, opened into a new buffer
// or, with mode bit 3, as its own bytes, which a refusal leaves as they came (with mode bit 2 set,
// the bytes are sealed as a datagram by another cipher instead, and what it seals must open to
// them again), 1 a message of peer 1, 2 user data of peer (mode >> 2) % 4 + 1, 3 the bare key
// opening the record at offset mode >> 4 as kind (mode >> 2) % 3.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "crypto/room_cipher.hpp"
#include "fuzz_support.hpp"

using namespace ivra;
using namespace ivra::crypto;

namespace {

ByteView text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Salt fixed_salt() {
  Salt s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

const std::shared_ptr<const MasterKey>& master() {
  static const auto k = std::make_shared<const MasterKey>(MasterKey::generate(text("fuzz")));
  return k;
}

// Peer 1's user data b"peer one", sealed with the fixed salt, sequence number 1.
Bytes peer_one_user_data() {
  const Salt salt = fixed_salt();
  const ByteView plain = text("peer one");
  Bytes r;
  // Sized up front: GCC 12 misreads the growth of the vector below as an out-of-bounds move.
  r.reserve(kRecordMagic.size() + 3 + salt.size() + 3 + plain.size() + kTagSize);
  r.insert(r.end(), kRecordMagic.begin(), kRecordMagic.end());
  r.push_back(0x93);
  r.push_back(0xc4);
  r.push_back(32);
  r.insert(r.end(), salt.begin(), salt.end());
  r.push_back(0x01);
  r.push_back(0xc4);
  r.push_back(static_cast<uint8_t>(plain.size() + kTagSize));
  const size_t at = r.size();
  r.insert(r.end(), plain.begin(), plain.end());
  r.resize(r.size() + kTagSize);
  AeadKey key = derive_peer_key(*master(), salt);
  key.seal(make_nonce(1, DataKind::UserData), ByteView(r).first(at), std::span(r).subspan(at, plain.size()),
           std::span(r).subspan(at + plain.size()).first<kTagSize>());
  return r;
}

struct State {
  CipherImpl cipher = [] {
    auto c = CipherImpl::create(master());
    fuzz::check(c.has_value());
    fuzz::check(c->decrypt_user_data(1, peer_one_user_data()).has_value());
    return std::move(*c);
  }();
  DecryptionKey key{derive_peer_key(*master(), fixed_salt())};
  // A sender and a receiver that holds its key (as peer 2).
  CipherImpl sender = [] {
    auto c = CipherImpl::create(master());
    fuzz::check(c.has_value());
    return std::move(*c);
  }();
  CipherImpl receiver = [this] {
    auto c = CipherImpl::create(master());
    fuzz::check(c.has_value());
    auto ud = sender.encrypt_user_data(text("peer two"));
    fuzz::check(ud.has_value() && c->decrypt_user_data(2, *ud).has_value());
    return std::move(*c);
  }();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State state;
  fuzz::LogPerInput logs;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const ByteView body(data + 1, size - 1);
  CipherImpl& c = state.cipher;
  switch (mode & 3) {
    case 0:
      if (mode & 4) {
        Bytes d(body.begin(), body.end());
        if (state.sender.seal_datagram(d)) {
          auto opened = state.receiver.open_datagram(2, d);
          fuzz::check(opened.has_value());
          fuzz::check(d.size() == body.size() && std::equal(d.begin(), d.end(), body.begin()));
        }
        (void)state.sender.take_effects();
        (void)state.receiver.take_effects();
        break;
      }
      [[fallthrough]];
    case 1: {
      const PeerStatus before = c.get_peer_status(1);
      if ((mode & 3) == 0 && (mode & 8)) {
        // A datagram's own bytes: refused, they stay as they came.
        Bytes d(body.begin(), body.end());
        auto r = c.open_datagram(1, d);
        if (!r) fuzz::check(c.get_peer_status(1) == before && std::equal(d.begin(), d.end(), body.begin(), body.end()));
        else fuzz::check(d.size() <= body.size());
        break;
      }
      auto r = (mode & 3) == 0 ? c.decrypt_datagram(1, body) : c.decrypt_message(1, body);
      if (!r) fuzz::check(c.get_peer_status(1) == before);
      else fuzz::check(r->size() <= body.size());
      break;
    }
    case 2: {
      const PeerId peer = static_cast<PeerId>((mode >> 2) % 4 + 1);
      auto r = c.decrypt_user_data(peer, body);
      if (r) fuzz::check(r->size() <= body.size());
      break;
    }
    default: {
      const auto kind = static_cast<DataKind>((mode >> 2) % 3);
      const AntiReplay before = state.key.window(kind);
      Bytes out(body.size());
      auto r = state.key.decrypt(body, mode >> 4, out, kind, true);
      if (!r) fuzz::check(state.key.window(kind) == before);
      else fuzz::check(*r + kTagSize <= body.size());
      break;
    }
  }
  (void)c.take_effects();
  return 0;
}
