// Encrypted rooms on the dev server: rooms whose filter is a cipher filter, joined through the
// connect manager. Peers with the same password read each other's user data, messages and voice;
// the server relays only ciphertext; a peer with another password sees the others as mismatched,
// gets their user data empty and none of their sealed voice, and reads them once it changes to
// their password.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/cipher_filter.hpp"
#include "client/connect_cycle.hpp"
#include "client/room.hpp"
#include "client/stamp.hpp"
#include "common/protocol/token.hpp"
#include "devserver_process.hpp"
#include "hex.hpp"

using namespace ivra;
using namespace ivra::client;
using namespace std::chrono_literals;
using crypto::PeerStatus;
using nlohmann::json;

namespace {

// An audio datagram (prefix 0x00, kind 1) from `peer` on channel 3 carrying `payload`.
Bytes audio_datagram(uint8_t peer, std::string_view payload) {
  Bytes d = testing_support::hex("0001");
  d.push_back(peer);  // a positive fixint
  const Bytes rest = testing_support::hex("919103" "84" "01ce00000001" "02ce00000708" "04c4");
  d.insert(d.end(), rest.begin(), rest.end());
  d.push_back(static_cast<uint8_t>(payload.size()));
  d.insert(d.end(), payload.begin(), payload.end());
  const Bytes ssrc = testing_support::hex("05ce00000007");
  d.insert(d.end(), ssrc.begin(), ssrc.end());
  return d;
}
// A datagram with only a media header (kind 0): never sealed.
Bytes media_only_datagram(uint8_t peer) {
  Bytes d = testing_support::hex("0000");
  d.push_back(peer);
  const Bytes rest = testing_support::hex("919103");
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}

std::string hex_of(std::string_view text) {
  return testing_support::to_hex(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// What one room delivered: its events (from the room and from its cipher) and its datagrams.
struct Inbox {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<json> events;
  std::vector<MediaMessage> media;

  void add_event(json e) {
    std::lock_guard l(lock);
    events.push_back(std::move(e));
    changed.notify_all();
  }
  void add(DownstreamMessage&& m) {
    std::lock_guard l(lock);
    if (auto* rpc = std::get_if<RpcMessage>(&m)) events.push_back(std::move(rpc->json));
    else if (auto* status = std::get_if<StatusMessage>(&m)) events.push_back(status_event(*status));
    else if (auto* media_message = std::get_if<MediaMessage>(&m)) media.push_back(std::move(*media_message));
    changed.notify_all();
  }
  // The fields of the first event named `name` for which `match` holds, waiting up to `limit`.
  template <class F>
  std::optional<json> event(const std::string& name, F match, std::chrono::milliseconds limit = 15s) {
    std::unique_lock l(lock);
    std::optional<json> found;
    changed.wait_for(l, limit, [&] {
      for (const json& e : events)
        if (e.contains(name) && match(e[name])) {
          found = e[name];
          return true;
        }
      return false;
    });
    return found;
  }
  std::optional<json> event(const std::string& name) {
    return event(name, [](const json&) { return true; });
  }
  // Whether a datagram from `peer` that equals `datagram` arrived, waiting up to `limit`.
  bool received(PeerId peer, const Bytes& datagram, std::chrono::milliseconds limit) {
    std::unique_lock l(lock);
    return changed.wait_for(l, limit, [&] {
      for (const MediaMessage& m : media)
        if (m.peer_id == peer && m.datagram == datagram) return true;
      return false;
    });
  }
  size_t media_of_kind(PeerId peer, uint8_t kind) {
    std::lock_guard l(lock);
    size_t n = 0;
    for (const MediaMessage& m : media) n += m.peer_id == peer && m.datagram.size() > 1 && m.datagram[1] == kind;
    return n;
  }
};

class CipherRoomTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new devtest::DevServerProcess();
    setenv("SSL_CERT_FILE", server_->ca_path().c_str(), 1);
    auto master = [](std::string_view password) {
      return std::make_shared<const crypto::MasterKey>(
          crypto::MasterKey::generate(ByteView(reinterpret_cast<const uint8_t*>(password.data()), password.size())));
    };
    alpha_ = new std::shared_ptr<const crypto::MasterKey>(master("alpha"));
    beta_ = new std::shared_ptr<const crypto::MasterKey>(master("beta"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete alpha_;
    delete beta_;
  }
  void SetUp() override { pool_ = *ConnectionPool::create(); }
  void TearDown() override {
    members_.clear();
    pool_->shutdown();
  }

  struct Member {
    std::shared_ptr<CipherState> cipher;
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::shared_ptr<Room> room;
    std::unique_ptr<CipherBinding> binding;
    PeerId id = 0;
  };

  // A member of `room_id` named `name` whose cipher has `master`, once joined.
  Member& join(const std::string& room_id, const std::string& name, std::shared_ptr<const crypto::MasterKey> master) {
    auto& m = *members_.emplace_back(std::make_unique<Member>());
    auto cipher = crypto::CipherImpl::create(std::move(master));
    EXPECT_TRUE(cipher.has_value());
    m.cipher = std::make_shared<CipherState>(std::move(*cipher));
    api::HelloRoom hello;
    const std::string claims =
        json{{"uid", name}, {"rid", room_id}, {"cid", "acme"}, {"adr", "localhost:" + std::to_string(server_->port())}, {"aud", "sfu"}}
            .dump();
    const auto key = token::AccessKey::parse(*token::AccessKey::create());
    hello.token = token::Token::sign(key->key_id, key->key, ByteView(reinterpret_cast<const uint8_t*>(claims.data()), claims.size()));
    hello.user_data = api::UserData(msgpack::Value(msgpack::Map{{msgpack::Value(std::string("name")), msgpack::Value(name + "-secret")}}));
    m.room = Room::create(pool_, Uri::parse(server_->url()), std::move(hello), cipher_filter(m.cipher),
                          [inbox = m.inbox](DownstreamMessage&& d) { inbox->add(std::move(d)); }, connect_cycles());
    auto link = std::make_shared<CipherRoomLink>(
        CipherRoomLink{m.room, [inbox = m.inbox](json event) { inbox->add_event(std::move(event)); }});
    m.binding = std::make_unique<CipherBinding>(m.cipher, std::move(link));
    auto joined = m.inbox->event("Joined");
    EXPECT_TRUE(joined.has_value()) << name << " did not join";
    if (joined) m.id = (*joined)["own_peer_id"].get<PeerId>();
    return m;
  }

  // The fields of `at`'s PeerJoined or PeerChanged of `peer` whose user data is `user_data`.
  static std::optional<json> user_data_event(Member& at, const char* name, PeerId peer, const json& user_data) {
    return at.inbox->event(name, [&](const json& f) { return f["peer_id"] == peer && f["user_data"] == user_data; });
  }

  // Sends the stamped form of `datagram` from `from` until `to` has it (datagrams may be lost).
  static bool deliver(Member& from, Member& to, const Bytes& datagram) {
    auto stamped = stamp_own_peer_id(datagram, from.id);
    if (!stamped) return false;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (!from.room->send_datagram(*stamped).has_value()) return false;
      if (to.inbox->received(from.id, *stamped, 200ms)) return true;
    }
    return false;
  }

  static devtest::DevServerProcess* server_;
  static std::shared_ptr<const crypto::MasterKey>* alpha_;
  static std::shared_ptr<const crypto::MasterKey>* beta_;
  std::shared_ptr<ConnectionPool> pool_;
  std::vector<std::unique_ptr<Member>> members_;
};

devtest::DevServerProcess* CipherRoomTest::server_ = nullptr;
std::shared_ptr<const crypto::MasterKey>* CipherRoomTest::alpha_ = nullptr;
std::shared_ptr<const crypto::MasterKey>* CipherRoomTest::beta_ = nullptr;

}  // namespace

TEST_F(CipherRoomTest, PeersWithOnePasswordExchangePlaintextThroughCiphertext) {
  Member& alice = join("same", "alice", *alpha_);
  Member& bob = join("same", "bob", *alpha_);

  // User data: each side reads the other's, opened.
  ASSERT_TRUE(user_data_event(bob, "PeerJoined", alice.id, {{"name", "alice-secret"}}));
  ASSERT_TRUE(user_data_event(alice, "PeerJoined", bob.id, {{"name", "bob-secret"}}));
  EXPECT_EQ(alice.cipher->peer_status(bob.id), PeerStatus::Encrypted);
  EXPECT_EQ(bob.cipher->peer_status(alice.id), PeerStatus::Encrypted);

  // A message arrives opened.
  ASSERT_TRUE(alice.room->send_rpc({{"SendMessage", {{"peer_ids", json::array({bob.id})}, {"message", {{"text", "message-secret"}}}}}}).has_value());
  auto message = bob.inbox->event("MessageReceived");
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, json({{"sender_peer_id", alice.id}, {"message", {{"text", "message-secret"}}}}));

  // Voice: a datagram with sender 0 is stamped, sealed, relayed and opened to what was stamped.
  ASSERT_TRUE(deliver(alice, bob, audio_datagram(0, "voice-secret")));

  // The server saw none of it in clear.
  const std::string sessions = server_->command("sessions").dump();
  for (const char* secret : {"alice-secret", "bob-secret", "message-secret", "voice-secret"}) {
    EXPECT_EQ(sessions.find(secret), std::string::npos) << secret;
    EXPECT_EQ(sessions.find(hex_of(secret)), std::string::npos) << secret;
  }
}

TEST_F(CipherRoomTest, APeerWithAnotherPasswordIsAMismatchUntilItTakesTheRoomsPassword) {
  Member& alice = join("mixed", "alice", *alpha_);
  Member& mallory = join("mixed", "mallory", *beta_);

  // Neither opens the other's user data: it arrives empty, and each sees a mismatch.
  ASSERT_TRUE(user_data_event(mallory, "PeerJoined", alice.id, json::array()));
  ASSERT_TRUE(user_data_event(alice, "PeerJoined", mallory.id, json::array()));
  EXPECT_EQ(alice.cipher->peer_status(mallory.id), PeerStatus::PasswordMismatch);
  EXPECT_EQ(mallory.cipher->peer_status(alice.id), PeerStatus::PasswordMismatch);

  // Sealed voice is dropped; a media-only datagram (never sealed) still passes. Once the later
  // media-only one is here, the sealed ones sent before it have had their chance.
  const Bytes sealed = *stamp_own_peer_id(audio_datagram(0, "voice"), alice.id);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(alice.room->send_datagram(sealed).has_value());
  ASSERT_TRUE(deliver(alice, mallory, media_only_datagram(0)));
  EXPECT_EQ(mallory.inbox->media_of_kind(alice.id, 1), 0u);

  // Mallory takes the room's password: Alice's stored user data opens and is delivered as a
  // changed peer; Mallory's own is sent again, sealed with the new key, and Alice reads it.
  ASSERT_TRUE(mallory.cipher->run([&](crypto::CipherImpl& c) { return c.change_master_key(*alpha_); }).has_value());
  EXPECT_TRUE(user_data_event(mallory, "PeerChanged", alice.id, {{"name", "alice-secret"}}));
  EXPECT_TRUE(user_data_event(alice, "PeerChanged", mallory.id, {{"name", "mallory-secret"}}));
  EXPECT_EQ(mallory.cipher->peer_status(alice.id), PeerStatus::Encrypted);
  EXPECT_EQ(alice.cipher->peer_status(mallory.id), PeerStatus::Encrypted);
  EXPECT_TRUE(deliver(alice, mallory, audio_datagram(0, "voice")));

  // A peer that leaves is forgotten by the cipher.
  alice.room->close();
  ASSERT_TRUE(mallory.inbox->event("PeerLeft", [&](const json& f) { return f["peer_id"] == alice.id; }));
  EXPECT_EQ(mallory.cipher->peer_status(alice.id), PeerStatus::Unknown);
}
