#pragma once
// Counts lost packets and congestion events of one QUIC connection from the qlog records that
// ngtcp2 writes (the installed ngtcp2 has no loss counters of its own). Pure: it takes one record
// at a time, as ngtcp2 hands it over, and keeps a few numbers.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ivra::transport {

class LossTally {
 public:
  // One qlog record ("\x1e{...}\n"). `max_payload` is the UDP payload size the path carries for
  // sure when the record is written: a 1-RTT packet sent larger than that is a path-MTU probe,
  // whose loss only says that the path does not carry that size. Records that are not about
  // sent or lost packets, and records that do not read, are ignored.
  void on_record(std::string_view record, size_t max_payload);

  // Packets declared lost, probes excepted (a packet declared lost that arrived after all still
  // counts, as the sender had to assume it gone).
  uint64_t lost_packets() const { return lost_; }
  // Losses that start a recovery period: the first loss of a 1-RTT packet sent after the previous
  // congestion event began. Losses of packets already in flight when it began belong to it.
  uint64_t congestion_events() const { return congestion_events_; }

 private:
  static constexpr size_t kMaxProbes = 16;  // probes outstanding; ngtcp2 keeps only a few in flight
  uint64_t lost_ = 0;
  uint64_t congestion_events_ = 0;
  bool any_sent_ = false;
  uint64_t largest_sent_ = 0;  // largest 1-RTT packet number sent
  bool in_recovery_ = false;
  uint64_t recovery_end_ = 0;  // largest 1-RTT packet number sent when the last event began
  std::vector<uint64_t> probes_;  // 1-RTT packet numbers of probes not yet acknowledged or lost
};

}  // namespace ivra::transport
