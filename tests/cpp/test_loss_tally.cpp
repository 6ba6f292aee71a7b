#include <gtest/gtest.h>

#include <string>

#include "transport/loss_tally.hpp"

using ivra::transport::LossTally;

namespace {

// Records laid out as ngtcp2 1.11 writes them.
std::string header(const std::string& type, uint64_t number) {
  return "{\"packet_type\":\"" + type + "\",\"packet_number\":" + std::to_string(number) + "}";
}
std::string sent(uint64_t number, size_t length = 1200, const std::string& type = "1RTT") {
  return "\x1e{\"time\":12.5,\"name\":\"transport:packet_sent\",\"data\":{\"frames\":[{\"frame_type\":\"datagram\","
         "\"length\":80}],\"header\":" +
         header(type, number) + ",\"raw\":{\"length\":" + std::to_string(length) + "}}}\n";
}
std::string received(uint64_t number) {
  return "\x1e{\"time\":13.25,\"name\":\"transport:packet_received\",\"data\":{\"frames\":[{\"frame_type\":\"ping\"}],"
         "\"header\":" +
         header("1RTT", number) + ",\"raw\":{\"length\":40}}}\n";
}
std::string lost(uint64_t number, const std::string& type = "1RTT") {
  return "\x1e{\"time\":40.125,\"name\":\"recovery:packet_lost\",\"data\":{\"header\":" + header(type, number) + "}}\n";
}

constexpr size_t kPath = 1200;  // what the path carries for sure in these cases

}  // namespace

TEST(LossTally, LossesOfOneFlightAreOneCongestionEvent) {
  // Each step is a record and the counts after it.
  const struct {
    std::string record;
    uint64_t lost, events;
  } steps[] = {
      {sent(0), 0, 0},
      {sent(1), 0, 0},
      {sent(2), 0, 0},
      {lost(0), 1, 1},  // starts a recovery period; 0..2 were in flight then
      {sent(3), 1, 1},
      {lost(2), 2, 1},  // sent before the event: same period
      {lost(1), 3, 1},
      {lost(3), 4, 2},  // sent after it: a new event, in flight now: up to 3
      {sent(4), 4, 2},
      {received(9), 4, 2},  // the peer's packet numbers are not ours
      {sent(5), 4, 2},
      {lost(5), 5, 3},
      {lost(4), 6, 3},
  };
  LossTally tally;
  for (const auto& step : steps) {
    tally.on_record(step.record, kPath);
    EXPECT_EQ(tally.lost_packets(), step.lost) << step.record;
    EXPECT_EQ(tally.congestion_events(), step.events) << step.record;
  }
}

TEST(LossTally, LostProbesAndHandshakePacketsStartNoEvent) {
  LossTally tally;
  tally.on_record(sent(0, 300, "initial"), kPath);
  tally.on_record(lost(0, "initial"), kPath);  // a lost packet, in another number space
  EXPECT_EQ(tally.lost_packets(), 1u);
  EXPECT_EQ(tally.congestion_events(), 0u);
  tally.on_record(sent(0), kPath);
  tally.on_record(sent(1, 1452), kPath);  // larger than the path is known to carry: a probe
  tally.on_record(lost(1), kPath);
  EXPECT_EQ(tally.lost_packets(), 1u);
  EXPECT_EQ(tally.congestion_events(), 0u);
  // Once the path carries the size, a packet of that size is an ordinary one.
  tally.on_record(sent(2, 1452), 1452);
  tally.on_record(lost(2), 1452);
  EXPECT_EQ(tally.lost_packets(), 2u);
  EXPECT_EQ(tally.congestion_events(), 1u);
}

TEST(LossTally, RecordsThatDoNotReadAreIgnored) {
  const std::string cases[] = {
      "",
      "\x1e{",
      "\x1e{\"time\":1,\"name\":\"recovery:packet_lost\"",
      "\x1e{\"time\":1,\"name\":\"recovery:packet_lost\",\"data\":{\"header\":{\"packet_type\":\"1RTT\"}}}\n",
      "\x1e{\"time\":1,\"name\":\"recovery:packet_lost\",\"data\":{\"header\":{\"packet_type\":\"1RTT\","
      "\"packet_number\":}}}\n",
      "\x1e{\"time\":1,\"name\":\"recovery:packet_lost\",\"data\":{\"header\":{\"packet_type\":\"1RTT",
      "\x1e{\"time\":1,\"name\":\"recovery:metrics_updated\",\"data\":{\"congestion_window\":2400}}\n",
      "\x1e{\"qlog_format\":\"JSON-SEQ\",\"qlog_version\":\"0.3\"}\n",
  };
  for (const auto& record : cases) {
    LossTally tally;
    tally.on_record(record, kPath);
    EXPECT_EQ(tally.lost_packets(), 0u) << record;
    EXPECT_EQ(tally.congestion_events(), 0u) << record;
  }
}
