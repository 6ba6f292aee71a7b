// The room's join state: normalisation at creation, the certificate policy in the join
// parameters, the hello a connect attempt sends, and the start of a connection cycle.
#include <gtest/gtest.h>

#include "client/connection_pool.hpp"
#include "client/join_state.hpp"
#include "common/msgpack/msgpack.hpp"

using namespace ivra;
using client::RoomJoinState;
using nlohmann::json;

namespace {

// Each test gets its own connection pool, created in SetUp and shut down in TearDown, and builds
// its join states over that pool through make().
class JoinStateTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = *client::ConnectionPool::create(); }
  void TearDown() override { pool_->shutdown(); }

  // Takes the hello by value, so a test that passes its local variable keeps an unchanged copy
  // while the state receives the moved one.
  std::shared_ptr<RoomJoinState> make(api::HelloRoom hello) {
    return RoomJoinState::create(pool_, Uri::parse("https://gateway.example/rpc"), std::move(hello));
  }

  std::shared_ptr<client::ConnectionPool> pool_;
};

}  // namespace

TEST_F(JoinStateTest, PositionsAreSortedWithOnePerChannel) {
  api::HelloRoom hello;
  // The last field is the channel, so the input order is 3, 1, 3, 0. Sorting gives 0, 1, 3, with
  // the two entries for channel 3 merged into one.
  hello.positions = {Position{1, 1, 1, 3}, Position{2, 2, 2, 1}, Position{3, 3, 3, 3}, Position{4, 4, 4, 0}};
  auto state = make(hello);
  const auto positions = state->hello().positions;
  // Fatal on mismatch, because the indexing below needs three elements.
  ASSERT_EQ(positions.size(), 3u);
  EXPECT_EQ(positions[0], (Position{4, 4, 4, 0}));
  EXPECT_EQ(positions[1], (Position{2, 2, 2, 1}));
  EXPECT_EQ(positions[2], (Position{3, 3, 3, 3}));  // the last one given for channel 3
  EXPECT_EQ(state->gateway()->text, "https://gateway.example/rpc");
  EXPECT_EQ(state->pool(), pool_);
}

TEST_F(JoinStateTest, CertificatePolicyFromInternalParameter) {
  // An empty options value means the parameters must yield no connect options at all, which
  // differs from options with both flags false.
  struct Case {
    const char* parameters;
    std::optional<transport::ConnectOptions> options;
  } cases[] = {
      {R"({})", std::nullopt},
      {R"({"__internal":{"allow_invalid_certificates":true,"allow_invalid_hostnames":false}})",
       transport::ConnectOptions{true, false}},
      {R"({"__internal":{"allow_invalid_hostnames":true,"allow_invalid_certificates":false,"extra":1},"x":2})",
       transport::ConnectOptions{false, true}},
      // Any other shape: no options.
      {R"({"__internal":{"allow_invalid_certificates":true}})", std::nullopt},
      {R"({"__internal":{"allow_invalid_certificates":1,"allow_invalid_hostnames":0}})", std::nullopt},
      {R"({"__internal":[true,true]})", std::nullopt},
      {R"({"__internal":"yes"})", std::nullopt},
      {R"({"internal":{"allow_invalid_certificates":true,"allow_invalid_hostnames":true}})", std::nullopt},
  };
  for (const auto& c : cases) {
    api::HelloRoom hello;
    hello.parameters = json::parse(c.parameters);
    auto got = make(hello)->connect_options();
    // Must be an ASSERT: once both sides agree on presence, a set result guarantees that c.options
    // can be dereferenced below.
    ASSERT_EQ(got.has_value(), c.options.has_value()) << c.parameters;
    if (got) {
      EXPECT_EQ(got->allow_invalid_certificates, c.options->allow_invalid_certificates) << c.parameters;
      EXPECT_EQ(got->allow_invalid_hostnames, c.options->allow_invalid_hostnames) << c.parameters;
    }
  }
}

TEST_F(JoinStateTest, CleanedUpHelloLeavesTheStoredOneAlone) {
  api::HelloRoom hello;
  hello.token = "t";
  hello.user_data = api::UserData(Bytes{1, 2, 3});
  hello.parameters = json::parse(R"({"__internal":{"allow_invalid_certificates":true,"allow_invalid_hostnames":true},"mode":"x"})");
  auto state = make(hello);

  // The argument takes the place of the stored user data in the returned hello, and the
  // "__internal" entry is dropped while other parameters stay.
  const api::HelloRoom sent = state->cleaned_up_hello(Bytes{9, 9});
  EXPECT_EQ(sent.parameters, json::parse(R"({"mode":"x"})"));
  EXPECT_EQ(sent.user_data, api::UserData(Bytes{9, 9}));
  EXPECT_EQ(sent.token, "t");

  // Read after the cleaned-up hello was built, so stripping or replacing fields in place would
  // show up here.
  const api::HelloRoom stored = state->hello();
  EXPECT_TRUE(stored.parameters.contains("__internal"));
  EXPECT_EQ(stored.user_data, api::UserData(Bytes{1, 2, 3}));
}

TEST_F(JoinStateTest, TokenReplacementIsWhatTheNextHelloCarries) {
  api::HelloRoom hello;
  hello.token = "join token";
  auto state = make(hello);
  EXPECT_EQ(state->token(), "join token");
  state->set_token("from the gateway");
  EXPECT_EQ(state->token(), "from the gateway");
  EXPECT_EQ(state->cleaned_up_hello({}).token, "from the gateway");
}

TEST_F(JoinStateTest, ConnectionCycleKeepsOnlyTheDefaultMask) {
  api::HelloRoom hello;
  // Only the entry for channel 0 may survive the start of a cycle; those for 7 and 9 must go.
  hello.channel_masks = {{0, 3}, {7, 1}, {9, 2}};
  msgpack::Map map;
  map.push_back({msgpack::Value(std::string("name")), msgpack::Value(std::string("ada"))});
  hello.user_data = api::UserData(msgpack::Value(map));
  auto state = make(hello);

  // One call does two things: it returns the user data in packed form and cuts the stored channel
  // masks down, which the next two checks cover separately.
  const Bytes packed = state->begin_connection_cycle();
  EXPECT_EQ(packed, msgpack::pack(msgpack::Value(map)));
  EXPECT_EQ(state->hello().channel_masks, (std::vector<api::PeerMask>{{0, 3}}));

  // Bytes are already packed and pass unchanged.
  state->with_hello([](api::HelloRoom& h) { h.user_data = api::UserData(Bytes{0xc0}); });
  // 0xc0 is a complete MessagePack nil. Packing these bytes again would wrap them as a bin value,
  // c4 01 c0, and fail this comparison.
  EXPECT_EQ(state->begin_connection_cycle(), (Bytes{0xc0}));
}
