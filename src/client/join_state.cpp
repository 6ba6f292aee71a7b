/*
 * Guards the room's hello with one mutex and derives from it what each connection attempt needs.
 * Positions are normalised once at creation; begin_connection_cycle() then resets what a reconnect
 * invalidates and hands out the packed user data, which returns through cleaned_up_hello().
 * Accessors return copies, so callers never hold references into the locked hello.
 */
#include "client/join_state.hpp"

#include <algorithm>

#include "common/msgpack/msgpack.hpp"

namespace ivra::client {

std::shared_ptr<RoomJoinState> RoomJoinState::create(std::shared_ptr<ConnectionPool> pool, std::optional<Uri> gateway,
                                                     api::HelloRoom hello) {
  // Room::send_datagram later binary-searches this list by channel, so it must start out sorted
  // and free of duplicates.
  normalize_positions(hello.positions);
  return std::shared_ptr<RoomJoinState>(new RoomJoinState(std::move(pool), std::move(gateway), std::move(hello)));
}

api::HelloRoom RoomJoinState::hello() const {
  std::lock_guard lock(hello_lock_);
  return hello_;
}

std::string RoomJoinState::token() const {
  std::lock_guard lock(hello_lock_);
  return hello_.token;
}

void RoomJoinState::set_token(std::string token) {
  std::lock_guard lock(hello_lock_);
  hello_.token = std::move(token);
}

Bytes RoomJoinState::begin_connection_cycle() {
  std::lock_guard lock(hello_lock_);
  std::erase_if(hello_.channel_masks, [](const api::PeerMask& m) { return m.first != 0; });
  return packed_user_data(hello_.user_data);
}

std::optional<transport::ConnectOptions> RoomJoinState::connect_options() const {
  std::lock_guard lock(hello_lock_);
  const api::Json& parameters = hello_.parameters;
  if (!parameters.is_object()) return std::nullopt;
  auto entry = parameters.find(kInternalParameter);
  if (entry == parameters.end() || !entry->is_object()) return std::nullopt;
  auto certificates = entry->find("allow_invalid_certificates");
  auto hostnames = entry->find("allow_invalid_hostnames");
  // Both flags must be present and boolean; one alone yields nothing rather than a half-filled
  // policy.
  if (certificates == entry->end() || hostnames == entry->end() || !certificates->is_boolean() ||
      !hostnames->is_boolean())
    return std::nullopt;
  return transport::ConnectOptions{certificates->get<bool>(), hostnames->get<bool>()};
}

api::HelloRoom RoomJoinState::cleaned_up_hello(Bytes user_data) const {
  // hello() locks and unlocks by itself, so the mutex must not be held here; the edits below touch
  // only the copy.
  api::HelloRoom copy = hello();
  if (copy.parameters.is_object()) copy.parameters.erase(kInternalParameter);
  copy.user_data = api::UserData(std::move(user_data));
  return copy;
}

void RoomJoinState::normalize_positions(std::vector<Position>& positions) {
  // Stability keeps the given order within a channel. Channels 2(a), 1(b), 2(c) sort to 1(b),
  // 2(a), 2(c) and merge to 1(b), 2(c).
  std::stable_sort(positions.begin(), positions.end(),
                   [](const Position& a, const Position& b) { return a.channel < b.channel; });
  std::vector<Position> merged;
  merged.reserve(positions.size());
  for (const Position& p : positions) {
    if (!merged.empty() && merged.back().channel == p.channel) merged.back() = p;  // the last one given wins
    else merged.push_back(p);
  }
  positions.swap(merged);
}

Bytes RoomJoinState::packed_user_data(const api::UserData& user_data) {
  if (const Bytes* bytes = user_data.bytes()) return *bytes;
  return msgpack::pack(*user_data.value());
}

}  // namespace ivra::client
