#include "crypto/room_cipher.hpp"

#include <algorithm>
#include <cstring>

#include "common/msgpack/msgpack.hpp"
#include "common/protocol/datagram.hpp"

namespace ivra::crypto {
namespace {

using C = CryptoError::Code;

unexpected<CryptoError> fail(C code) { return unexpected(crypto_error(code)); }

// A reader failure: input that ended early, or anything else that cannot be read.
unexpected<CryptoError> read_failure(const msgpack::ReadError& e) {
  return fail(e.kind == msgpack::ReadError::Kind::Io ? C::UnexpectedEnd : C::InvalidFormat);
}

Bytes copy(ByteView b) { return Bytes(b.begin(), b.end()); }

bool has_record_magic(ByteView b) {
  return b.size() >= kRecordMagic.size() && std::equal(kRecordMagic.begin(), kRecordMagic.end(), b.begin());
}

// Passes the two values of a media header; `r` ends after them.
expected<void, CryptoError> skip_media_header(msgpack::Reader& r) {
  for (int i = 0; i < 2; ++i)
    if (auto s = r.skip(); !s) return read_failure(s.error());
  if (r.position() > r.size()) return fail(C::UnexpectedEnd);
  return {};
}

// Passes a media header of an unknown kind, which must have the shape of one: an unsigned
// integer, then an array of arrays of at most 4 integers.
expected<void, CryptoError> check_media_header(msgpack::Reader& r) {
  auto peer = r.integer();
  if (!peer) return read_failure(peer.error());
  if (peer->negative) return fail(C::InvalidFormat);
  auto n = r.array_header();
  if (!n) return read_failure(n.error());
  for (uint32_t i = 0; i < *n; ++i) {
    auto len = r.array_header();
    if (!len) return read_failure(len.error());
    if (*len > 4) return fail(C::InvalidFormat);
    for (uint32_t k = 0; k < *len; ++k)
      if (auto v = r.integer(); !v) return read_failure(v.error());
  }
  return {};
}

// Width of an integer, nil or boolean from its marker; 0 for any other value.
constexpr size_t scalar_width(uint8_t m) {
  if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) return 1;
  switch (m) {
    case 0xcc: case 0xd0: return 2;
    case 0xcd: case 0xd1: return 3;
    case 0xce: case 0xd2: return 5;
    case 0xcf: case 0xd3: return 9;
    default: return 0;
  }
}

// The length of a media header of the usual shape at the start of `b`: a scalar peer ID, then a
// fixarray of fixarrays of scalars. 0 for any other shape or a header cut short; those go through
// the general reader, which passes the same headers to the same end. (A plain length comes back in
// a register; an optional comes back through memory, stored in parts and read whole, which stalls.)
size_t usual_media_header(ByteView b) {
  size_t at = 0;
  auto scalar = [&] {
    if (at >= b.size()) return false;
    const size_t w = scalar_width(b[at]);
    if (w == 0 || b.size() - at < w) return false;
    at += w;
    return true;
  };
  auto fixarray = [&](size_t& n) {
    if (at >= b.size() || (b[at] & 0xf0) != 0x90) return false;
    n = b[at++] & 0x0f;
    return true;
  };
  size_t n = 0, k = 0;
  if (!scalar() || !fixarray(n)) return 0;
  for (; n > 0; --n) {
    if (!fixarray(k)) return 0;
    for (; k > 0; --k)
      if (!scalar()) return 0;
  }
  return at;
}

// Where the body of a media datagram begins in `after_kind`, for headers of any other shape.
[[gnu::noinline]] expected<size_t, CryptoError> unusual_media_header_end(ByteView after_kind) {
  msgpack::Reader r(after_kind);
  IVRA_TRY(skip_media_header(r));
  return r.position();
}

// Where the body of a media datagram begins in `after_kind` (the bytes after its kind byte). The
// usual shape is read inline, on the path of every datagram.
inline expected<size_t, CryptoError> media_header_end(ByteView after_kind) {
  if (const size_t n = usual_media_header(after_kind)) return n;
  return unusual_media_header_end(after_kind);
}

// The start of a sealed datagram body as this side writes it: a map of one entry, key 6, an array
// of 3, the magic as a uint 32.
constexpr uint8_t kDatagramWrap[] = {0x81, 0x06, 0x93, 0xce, 'I', 'V', 'R', 'A'};

struct DatagramParts {
  size_t prefix = 0;      // length of the prefix
  uint8_t kind = 0;
  size_t body = 0;        // where the body begins (after the media header), for media kinds
};

// The prefix and kind byte of a datagram; the first byte after the prefix must be a positive fixint.
expected<DatagramParts, CryptoError> datagram_kind(ByteView d) {
  if (d.empty()) return fail(C::InvalidFormat);
  DatagramParts p;
  p.prefix = datagram_prefix_length(d[0]);
  if (d.size() <= p.prefix || d[p.prefix] > 0x7f) return fail(C::InvalidFormat);
  p.kind = d[p.prefix];
  return p;
}

bool passes_in_clear(uint8_t kind) { return kind == 0 || kind == 2; }

// Whether the bytes after a datagram's media header are a sealed audio content: a map of one entry
// with key 6 whose value is an array of 3 that begins with the datagram magic. Returns where the
// sequence number begins.
std::optional<size_t> sealed_datagram_body(ByteView body) {
  if (body.size() >= sizeof kDatagramWrap && std::memcmp(body.data(), kDatagramWrap, sizeof kDatagramWrap) == 0)
    return sizeof kDatagramWrap;
  msgpack::Reader r(body);
  auto m = r.map_header();
  if (!m || *m != 1) return std::nullopt;
  auto key = r.marker();
  if (!key || *key != 6) return std::nullopt;
  auto a = r.array_header();
  if (!a || *a != 3) return std::nullopt;
  auto magic = r.integer_as<uint32_t>();
  if (!magic || *magic != kDatagramMagic) return std::nullopt;
  return r.position();
}

// Where the sealed part of a message or user data record begins after its array header of `n`
// elements (and, for user data, its salt); nothing when the record is not of that shape.
expected<size_t, CryptoError> record_array(msgpack::Reader& r, uint32_t n) {
  auto a = r.array_header();
  if (!a || *a != n) return fail(C::InvalidFormat);
  return r.position();
}

}  // namespace

expected<CipherImpl, CryptoError> CipherImpl::create(std::shared_ptr<const MasterKey> master, RekeyLimits limits) {
  CipherImpl c(limits);
  if (master) {
    auto own = OwnKey::create(*master);
    if (!own) return unexpected(own.error());
    c.own_.emplace(std::move(*own));
  }
  c.master_ = std::move(master);
  return c;
}

expected<Bytes, CryptoError> CipherImpl::seal(std::initializer_list<ByteView> head, size_t record_start, ByteView plaintext,
                                              DataKind kind) {
  if (!own_) return fail(C::RandomFailed);  // a password without a key: the key could not be made
  size_t head_size = 0;
  for (ByteView h : head) head_size += h.size();
  // Sequence number and bin header of at most 5 bytes each, then the tag.
  Bytes out(head_size + plaintext.size() + 5 + 5 + kTagSize);
  size_t at = 0;
  for (ByteView h : head) {
    if (!h.empty()) std::memcpy(out.data() + at, h.data(), h.size());
    at += h.size();
  }
  SealBuffer buf{out, head_size, record_start};
  if (auto r = own_->encrypt(buf, plaintext, kind); !r) return unexpected(r.error());
  out.resize(buf.len);
  return out;
}

// Inlined: it runs after every sealing.
inline void CipherImpl::check_rekey() {
  if (!master_ || !own_ || rekey_pending_) return;
  if (own_->total_count() > limits_.count || own_->total_bytes() > limits_.bytes) {
    rekey_pending_ = true;
    effects_.resend_user_data = true;
  }
}

expected<bool, CryptoError> CipherImpl::seal_datagram_to(ByteView d, Bytes& out) {
  if (!master_) return false;
  DatagramParts p;
  IVRA_TRY_ASSIGN(p, datagram_kind(d));
  if (passes_in_clear(p.kind)) return false;
  size_t header = 0;
  if (p.kind == 1) {
    IVRA_TRY_ASSIGN(header, media_header_end(d.subspan(p.prefix + 1)));
  } else {
    msgpack::Reader r(d.subspan(p.prefix + 1));
    IVRA_TRY(check_media_header(r));
    header = r.position();
  }
  if (!own_) return fail(C::RandomFailed);  // a password without a key: the key could not be made
  const size_t body = p.prefix + 1 + header;
  const size_t plain = d.size() - body;
  // The clear header, the wrap, then the sequence number and bin header that the key writes; the
  // body is sealed straight from where it stands into its place behind them.
  const size_t at = body + sizeof kDatagramWrap + own_->head_size(plain, DataKind::Datagram);
  out.resize(at + plain + kTagSize);
  std::memcpy(out.data(), d.data(), body);
  std::memcpy(out.data() + body, kDatagramWrap, sizeof kDatagramWrap);
  SealBuffer buf{out, body + sizeof kDatagramWrap, p.prefix};
  IVRA_TRY(own_->encrypt(buf, d.subspan(body, plain), DataKind::Datagram));
  if (buf.len != out.size()) out.resize(buf.len);
  check_rekey();
  return true;
}

expected<void, CryptoError> CipherImpl::seal_datagram(Bytes& d) {
  bool sealed = false;
  IVRA_TRY_ASSIGN(sealed, seal_datagram_to(d, spare_[0]));
  // The datagram's old buffer is kept for the next one.
  if (sealed) std::swap(d, spare_[0]);
  return {};
}

expected<Bytes, CryptoError> CipherImpl::encrypt_datagram(ByteView d) {
  Bytes out;
  bool sealed = false;
  IVRA_TRY_ASSIGN(sealed, seal_datagram_to(d, out));
  if (!sealed) return copy(d);
  return out;
}

expected<Bytes, CryptoError> CipherImpl::encrypt_message(ByteView message) {
  if (!master_) return copy(message);
  static constexpr uint8_t kArray2[] = {0x92};
  auto sealed = seal({kRecordMagic, kArray2}, 0, message, DataKind::Message);
  check_rekey();
  return sealed;
}

expected<Bytes, CryptoError> CipherImpl::encrypt_user_data(ByteView user_data) {
  if (!master_) return copy(user_data);
  if (rekey_pending_ || !own_) {
    auto own = OwnKey::create(*master_);
    if (!own) return unexpected(own.error());
    own_.emplace(std::move(*own));
    rekey_pending_ = false;
  }
  static constexpr uint8_t kArray3Salt[] = {0x93, 0xc4, static_cast<uint8_t>(kSaltSize)};
  auto sealed = seal({kRecordMagic, kArray3Salt, own_->salt()}, 0, user_data, DataKind::UserData);
  check_rekey();
  return sealed;
}

DecryptionKey* CipherImpl::peer_key(PeerId peer) {
  if (cached_key_ && cached_peer_ == peer) return cached_key_;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return nullptr;
  DecryptionKey* key = nullptr;
  if (auto* v = std::get_if<Verified>(&it->second)) key = &v->key;
  else if (auto* f = std::get_if<VerifiedLatestFailed>(&it->second)) key = &f->key;
  if (key) {
    cached_peer_ = peer;
    cached_key_ = key;
  }
  return key;
}

expected<size_t, CryptoError> CipherImpl::open_datagram_to(PeerId peer, ByteView d, Bytes& out) {
  DatagramParts p;
  IVRA_TRY_ASSIGN(p, datagram_kind(d));
  if (passes_in_clear(p.kind)) return 0;
  size_t header = 0;
  IVRA_TRY_ASSIGN(header, media_header_end(d.subspan(p.prefix + 1)));
  const size_t body = p.prefix + 1 + header;
  const auto sealed_at = sealed_datagram_body(d.subspan(body));
  if (!sealed_at) {
    if (master_) return fail(C::UnencryptedData);
    return 0;
  }
  DecryptionKey* key = peer_key(peer);
  if (!key) return fail(C::MissingPeerKey);
  // The clear header, then the plaintext opened straight into its place behind it.
  if (out.size() != d.size()) out.resize(d.size());
  std::memcpy(out.data(), d.data(), body);
  size_t plain = 0;
  IVRA_TRY_ASSIGN(plain, key->decrypt(d.subspan(p.prefix), body - p.prefix + *sealed_at,
                                      std::span(out).subspan(body), DataKind::Datagram, true));
  return body + plain;
}

expected<void, CryptoError> CipherImpl::open_datagram(PeerId peer, Bytes& d) {
  size_t opened = 0;
  IVRA_TRY_ASSIGN(opened, open_datagram_to(peer, d, spare_[1]));
  if (opened) {
    // Cut to length after the swap: a swap that reads the length just written waits for it.
    std::swap(d, spare_[1]);
    d.resize(opened);
  }
  return {};
}

expected<Bytes, CryptoError> CipherImpl::decrypt_datagram(PeerId peer, ByteView d) {
  Bytes out;
  size_t opened = 0;
  IVRA_TRY_ASSIGN(opened, open_datagram_to(peer, d, out));
  if (!opened) return copy(d);
  out.resize(opened);
  return out;
}

expected<Bytes, CryptoError> CipherImpl::decrypt_message(PeerId peer, ByteView message) {
  if (peer == 0) return copy(message);  // the server's own messages
  if (has_record_magic(message)) {
    msgpack::Reader r(message.subspan(kRecordMagic.size()));
    size_t at = 0;
    IVRA_TRY_ASSIGN(at, record_array(r, 2));
    DecryptionKey* key = peer_key(peer);
    if (!key) return fail(C::MissingPeerKey);
    Bytes out(message.size());
    auto n = key->decrypt(message, kRecordMagic.size() + at, out, DataKind::Message, true);
    if (!n) return unexpected(n.error());
    out.resize(*n);
    return out;
  }
  auto it = peers_.find(peer);
  if (it == peers_.end() || !std::holds_alternative<Plain>(it->second)) return fail(C::MissingPeerKey);
  if (master_) return fail(C::UnencryptedData);
  return copy(message);
}

expected<Bytes, CryptoError> CipherImpl::decrypt_user_data(PeerId peer, ByteView ud) {
  cached_key_ = nullptr;  // the peer table may change
  PeerKey& state = peers_.try_emplace(peer, Plain{}).first->second;
  if (!has_record_magic(ud)) {
    if (master_) {
      // A verified peer keeps its key, so turning its password off downgrades nothing.
      if (auto* v = std::get_if<Verified>(&state)) v->sent_plain = true;
      else if (!std::holds_alternative<VerifiedLatestFailed>(state)) state = Plain{};
      return fail(C::UnencryptedData);
    }
    state = Plain{};
    return copy(ud);
  }
  // The record: magic, an array of 3, the salt, then the sealed part.
  KeyingMaterial material;
  {
    msgpack::Reader r(ud.subspan(kRecordMagic.size()));
    IVRA_TRY(record_array(r, 3));
    auto salt = r.bin();
    if (!salt) return read_failure(salt.error());
    if (salt->size() != kSaltSize) return fail(C::InvalidFormat);
    std::copy(salt->begin(), salt->end(), material.salt.begin());
    material.sealed_at = kRecordMagic.size() + r.position();
    material.record = copy(ud);
  }
  if (!master_) {
    state = Unverified{std::move(material)};
    return fail(C::EncryptedData);
  }
  if (auto it = retired_salts_.find(peer); it != retired_salts_.end() && it->second.count(material.salt))
    return fail(C::Replayed);

  // The key: the peer's current one, the kept one of a peer whose latest material failed, or new.
  auto* verified = std::get_if<Verified>(&state);
  auto* latest_failed = std::get_if<VerifiedLatestFailed>(&state);
  DecryptionKey* key = nullptr;
  std::optional<DecryptionKey> derived;
  if (verified && verified->material.salt == material.salt) {
    key = &verified->key;
  } else if (latest_failed && latest_failed->kept.salt == material.salt) {
    key = &latest_failed->key;
  } else {
    derived.emplace(derive_peer_key(*master_, material.salt));
    key = &*derived;
  }
  Bytes out(ud.size());
  auto n = key->decrypt(material.record, material.sealed_at, out, DataKind::UserData, true);
  if (n) {
    out.resize(*n);
    if (derived) {
      if (verified) retired_salts_[peer].insert(verified->material.salt);
      if (latest_failed) retired_salts_[peer].insert(latest_failed->kept.salt);
      state = Verified{std::move(*derived), std::move(material)};
    } else if (verified) {
      verified->material = std::move(material);
      verified->sent_plain = false;
    }
    return out;
  }
  if (derived) {
    if (verified) {
      state = VerifiedLatestFailed{std::move(verified->key), std::move(verified->material), std::move(material)};
    } else if (latest_failed) {
      latest_failed->failed = std::move(material);
    } else {
      state = Unverified{std::move(material)};
    }
  }
  return unexpected(n.error());
}

PeerStatus CipherImpl::get_peer_status(PeerId peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return PeerStatus::Unknown;
  if (std::holds_alternative<Plain>(it->second)) return master_ ? PeerStatus::PasswordMismatch : PeerStatus::Unencrypted;
  if (auto* v = std::get_if<Verified>(&it->second)) return v->sent_plain ? PeerStatus::PasswordMismatch : PeerStatus::Encrypted;
  return PeerStatus::PasswordMismatch;
}

std::optional<std::pair<DecryptionKey, Bytes>> CipherImpl::try_material(const KeyingMaterial& m) {
  if (!master_) return std::nullopt;
  DecryptionKey key(derive_peer_key(*master_, m.salt));
  Bytes out(m.record.size());
  auto n = key.decrypt(m.record, m.sealed_at, out, DataKind::UserData, false);
  if (!n) return std::nullopt;
  out.resize(*n);
  return std::make_pair(std::move(key), std::move(out));
}

expected<void, CryptoError> CipherImpl::change_master_key(std::shared_ptr<const MasterKey> master) {
  cached_key_ = nullptr;  // the peer table may change
  // The own half: a new key (a new salt even for the same password), or none.
  std::optional<CryptoError> own_error;
  own_.reset();
  rekey_pending_ = false;
  if (master) {
    if (auto own = OwnKey::create(*master)) own_.emplace(std::move(*own));
    else own_error = own.error();
  }
  effects_.resend_user_data = true;

  const bool same = master ? (master_ && *master_ == *master) : !master_;
  master_ = std::move(master);
  if (!same) {
    for (auto& [peer, state] : peers_) {
      // The materials to try, newest first.
      std::vector<KeyingMaterial> materials;
      if (auto* v = std::get_if<Verified>(&state)) {
        state = Unverified{std::move(v->material)};
        continue;  // it opened under the old password, so it cannot open under the new one
      }
      if (auto* f = std::get_if<VerifiedLatestFailed>(&state)) {
        materials.push_back(std::move(f->failed));
        materials.push_back(std::move(f->kept));
      } else if (auto* u = std::get_if<Unverified>(&state)) {
        materials.push_back(std::move(u->material));
      } else {
        continue;  // plain peers stay plain
      }
      bool opened = false;
      for (KeyingMaterial& m : materials) {
        if (auto tried = try_material(m)) {
          effects_.opened_user_data.emplace_back(peer, std::move(tried->second));
          state = Verified{std::move(tried->first), std::move(m)};
          opened = true;
          break;
        }
      }
      if (!opened) state = Unverified{std::move(materials.front())};
    }
  }
  if (own_error) return unexpected(*own_error);
  return {};
}

void CipherImpl::peer_left(PeerId peer) {
  cached_key_ = nullptr;
  peers_.erase(peer);
  retired_salts_.erase(peer);
}

void CipherImpl::room_left() {
  cached_key_ = nullptr;
  peers_.clear();
  retired_salts_.clear();
}

void CipherImpl::on_event(const nlohmann::json& event) {
  if (!event.is_object()) return;
  if (auto it = event.find("PeerLeft"); it != event.end() && it->is_object()) {
    auto peer = it->find("peer_id");
    if (peer != it->end() && peer->is_number_unsigned() && peer->get<uint64_t>() <= UINT32_MAX)
      peer_left(static_cast<PeerId>(peer->get<uint64_t>()));
  } else if (event.contains("RoomStatusChanged")) {
    room_left();
  }
}

}  // namespace ivra::crypto
