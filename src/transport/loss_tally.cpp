/*
 * Tallies losses by matching fixed text patterns in each record instead of parsing the JSON. Sent
 * records supply the largest 1-RTT packet number and the list of probes; lost records are judged
 * against both, so records must arrive in the order they were written.
 */
#include "transport/loss_tally.hpp"

#include <algorithm>

namespace ivra::transport {
namespace {

// The name sits right after the time stamp, near the start of every record.
constexpr size_t kNameWindow = 64;

// Only the key must lie within the window; the value may run past it. An empty result matches
// neither event, so the record is ignored.
std::string_view event_name(std::string_view record) {
  constexpr std::string_view key = "\"name\":\"";
  const size_t at = record.substr(0, kNameWindow).find(key);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = record.substr(at + key.size());
  const size_t end = rest.find('"');
  return end == std::string_view::npos ? std::string_view{} : rest.substr(0, end);
}

// The decimal number right after `key` at the start of `text`; false when there is none.
bool number_after(std::string_view text, std::string_view key, uint64_t& value) {
  if (text.substr(0, key.size()) != key) return false;
  text.remove_prefix(key.size());
  size_t digits = 0;
  uint64_t v = 0;
  // Nineteen digits always fit in 64 bits, so the sum cannot overflow; further digits are left
  // unread.
  while (digits < text.size() && digits < 19 && text[digits] >= '0' && text[digits] <= '9')
    v = v * 10 + static_cast<uint64_t>(text[digits++] - '0');
  if (digits == 0) return false;
  value = v;
  return true;
}

struct Header {
  bool one_rtt = false;
  uint64_t number = 0;
  // Points into the record, so it is valid only during the on_record() call.
  std::string_view after;  // what follows the header object
};

// `{"packet_type":"T","packet_number":N...}` at the start of `text`.
bool read_header(std::string_view text, Header& h) {
  constexpr std::string_view type_key = "{\"packet_type\":\"";
  if (text.substr(0, type_key.size()) != type_key) return false;
  text.remove_prefix(type_key.size());
  const size_t type_end = text.find('"');
  if (type_end == std::string_view::npos) return false;
  h.one_rtt = text.substr(0, type_end) == "1RTT";
  text.remove_prefix(type_end + 1);
  if (!number_after(text, ",\"packet_number\":", h.number)) return false;
  // Takes the first closing brace as the header's end, which holds only while no object is nested
  // after the packet number.
  const size_t close = text.find('}');
  if (close == std::string_view::npos) return false;
  h.after = text.substr(close + 1);
  return true;
}

}  // namespace

void LossTally::on_record(std::string_view record, size_t max_payload) {
  constexpr std::string_view header_key = "\"header\":";
  const std::string_view name = event_name(record);
  if (name == "transport:packet_sent") {
    // The header follows the frames; the last "header" key is the packet's own.
    const size_t at = record.rfind(header_key);
    Header h;
    // Other packet types number their packets separately, so they must not affect largest_sent_.
    if (at == std::string_view::npos || !read_header(record.substr(at + header_key.size()), h) || !h.one_rtt)
      return;
    largest_sent_ = any_sent_ ? std::max(largest_sent_, h.number) : h.number;
    any_sent_ = true;
    uint64_t length = 0;
    if (number_after(h.after, ",\"raw\":{\"length\":", length) && length > max_payload) {
      // Acknowledgements are not read, so a probe that arrived stays listed until newer ones push
      // it out.
      if (probes_.size() == kMaxProbes) probes_.erase(probes_.begin());  // long since settled
      probes_.push_back(h.number);
    }
  } else if (name == "recovery:packet_lost") {
    const size_t at = record.find(header_key);
    Header h;
    if (at == std::string_view::npos || !read_header(record.substr(at + header_key.size()), h)) return;
    if (h.one_rtt) {
      if (auto probe = std::find(probes_.begin(), probes_.end(), h.number); probe != probes_.end()) {
        probes_.erase(probe);
        return;
      }
    }
    ++lost_;
    // If packets up to 20 were sent when 12 is lost, an event begins and recovery_end_ becomes 20.
    // Losing 15 or 20 then only raises lost_, while losing 21 begins a new event.
    if (h.one_rtt && (!in_recovery_ || h.number > recovery_end_)) {
      ++congestion_events_;
      in_recovery_ = true;
      recovery_end_ = std::max(largest_sent_, h.number);
    }
  }
}

}  // namespace ivra::transport
