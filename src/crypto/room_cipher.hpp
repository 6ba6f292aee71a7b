#pragma once
// The cipher of one room: seals what the own peer sends and opens what the other peers send.
// The own half holds the own key while a password is set; the peer half holds what each remote
// peer's user data taught us (its key, when its sealed user data opened with our password), the
// salts each peer used before and the master key. The own salt travels inside the own user data,
// which therefore both publishes a peer's key and proves that it uses the same password.
// No I/O and no locking: the owner serialises the calls and carries out the effects (deliver a
// peer's newly opened user data, send the own user data again) after each call.
#include <array>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/keys.hpp"

namespace ivra::crypto {

using PeerId = uint32_t;

// First 8 bytes of a sealed message or user data: "IVRA", 0x01, "Zep".
inline constexpr std::array<uint8_t, 8> kRecordMagic = {'I', 'V', 'R', 'A', 0x01, 'Z', 'e', 'p'};
// Written as a uint 32 (0xce and these bytes) at the start of a sealed datagram's array.
inline constexpr uint32_t kDatagramMagic = 0x49565241;  // "IVRA"
// How much longer the sealed form can be than the plain one.
inline constexpr size_t kDatagramOverhead = 34;
inline constexpr size_t kMessageOverhead = 35;
inline constexpr size_t kUserDataOverhead = 72;

// What Python sees of a remote peer.
enum class PeerStatus : int8_t { PasswordMismatch = -1, Unknown = 0, Unencrypted = 1, Encrypted = 2 };

// When the own key is replaced: after more sealings or more sealed bytes than these.
struct RekeyLimits {
  uint64_t count = 999999;
  uint64_t bytes = 2147483647;
};

// A peer's salt and the sealed user data record that carried it.
struct KeyingMaterial {
  Salt salt{};
  Bytes record;             // the whole sealed user data
  size_t sealed_at = 0;     // where its sequence number begins
};

// What the owner does after a call, outside its lock.
struct CipherEffects {
  // Peers whose stored user data opened after a password change: deliver it as a changed peer.
  std::vector<std::pair<PeerId, Bytes>> opened_user_data;
  // Send the own user data again (a new key or a new password).
  bool resend_user_data = false;
  bool empty() const { return opened_user_data.empty() && !resend_user_data; }
};

class CipherImpl {
 public:
  // With a master key the own key is made at once: "failed to get randomized value" when the
  // random source fails.
  static expected<CipherImpl, CryptoError> create(std::shared_ptr<const MasterKey> master, RekeyLimits limits = {});

  // Whole datagrams including the prefix, which is copied unchanged. Without a password the
  // bytes are returned as they are.
  expected<Bytes, CryptoError> encrypt_datagram(ByteView datagram);
  // The same on a datagram's own bytes, which become the sealed or opened datagram (sealing
  // lengthens it by at most kDatagramOverhead bytes). The cipher keeps the old buffer for the next
  // datagram of that direction, so a steady stream allocates nothing when each datagram's buffer
  // has kDatagramOverhead bytes of spare capacity. After a failure the bytes are unchanged.
  expected<void, CryptoError> seal_datagram(Bytes& datagram);
  expected<void, CryptoError> open_datagram(PeerId peer, Bytes& datagram);
  expected<Bytes, CryptoError> encrypt_message(ByteView message);
  // Makes a new own key first when a re-key is pending.
  expected<Bytes, CryptoError> encrypt_user_data(ByteView user_data);

  expected<Bytes, CryptoError> decrypt_datagram(PeerId peer, ByteView datagram);
  expected<Bytes, CryptoError> decrypt_message(PeerId peer, ByteView message);
  expected<Bytes, CryptoError> decrypt_user_data(PeerId peer, ByteView user_data);

  PeerStatus get_peer_status(PeerId peer) const;

  // A new password (or none). Peers are tried again with it; the own user data is to be sent
  // again. Fails with "failed to get randomized value" when the new own key cannot be made: the
  // own half then seals nothing (every sealing fails) until a key can be made.
  expected<void, CryptoError> change_master_key(std::shared_ptr<const MasterKey> master);

  void peer_left(PeerId peer);
  void room_left();
  // A room event, {"Name": {fields}}: "PeerLeft" and "RoomStatusChanged" reset parts of the peer
  // table; anything else is ignored.
  void on_event(const nlohmann::json& event);

  // What the owner has to do after the calls since the last take.
  CipherEffects take_effects() { return std::exchange(effects_, {}); }
  bool has_effects() const { return !effects_.empty(); }

  bool has_password() const { return master_ != nullptr; }
  bool rekey_pending() const { return rekey_pending_; }
  const OwnKey* own_key() const { return own_ ? &*own_ : nullptr; }

 private:
  struct Plain {};
  struct Verified {
    DecryptionKey key;
    KeyingMaterial material;
    // Its latest user data came in clear (it turned its password off): the key stays, so nothing
    // it sends in clear is taken, but it shows as a mismatch until sealed user data opens again.
    bool sent_plain = false;
  };
  struct VerifiedLatestFailed {
    DecryptionKey key;        // still used for opening
    KeyingMaterial kept;      // the material of that key
    KeyingMaterial failed;    // newer material that did not open
  };
  struct Unverified {
    KeyingMaterial material;
  };
  using PeerKey = std::variant<Plain, Verified, VerifiedLatestFailed, Unverified>;

  explicit CipherImpl(RekeyLimits limits) : limits_(limits) {}
  // Seals `plaintext` as `kind` after the `head` pieces into a new buffer; the record (and so the
  // associated data) starts at `record_start` of the head.
  expected<Bytes, CryptoError> seal(std::initializer_list<ByteView> head, size_t record_start, ByteView plaintext,
                                    DataKind kind);
  // Seal a datagram into `out`; false when it passes as it is.
  expected<bool, CryptoError> seal_datagram_to(ByteView datagram, Bytes& out);
  // Open a datagram into the start of `out`, which it sizes to at least the opened length; returns
  // that length, or 0 when the datagram passes as it is.
  expected<size_t, CryptoError> open_datagram_to(PeerId peer, ByteView datagram, Bytes& out);
  // The key that opens a peer's sealed data, if it has one.
  DecryptionKey* peer_key(PeerId peer);
  // Marks a re-key pending once the own key has reached a limit.
  void check_rekey();
  // Tries a peer's keying material under the current master key, without the replay check.
  std::optional<std::pair<DecryptionKey, Bytes>> try_material(const KeyingMaterial& m);

  RekeyLimits limits_;
  std::shared_ptr<const MasterKey> master_;
  std::optional<OwnKey> own_;
  bool rekey_pending_ = false;
  std::map<PeerId, PeerKey> peers_;
  std::map<PeerId, std::set<Salt>> retired_salts_;
  CipherEffects effects_;
  // The buffers that the last sealed and the last opened datagram came in.
  std::array<Bytes, 2> spare_;
  // The key that peer_key found last and whose peer it is; dropped whenever the peer table may
  // change (user data, a password change, a peer or the room left). A room's datagrams mostly
  // come from one speaker at a time.
  PeerId cached_peer_ = 0;
  DecryptionKey* cached_key_ = nullptr;
};

}  // namespace ivra::crypto
