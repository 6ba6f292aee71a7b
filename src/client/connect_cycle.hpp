#pragma once
#include "client/room.hpp"

namespace ivra::client {

// The connect cycles rooms use: one per connection cycle, each attempt bounded by kConnectLimit.
ConnectCycleFactory connect_cycles();

inline constexpr std::chrono::seconds kConnectLimit{5};

}  // namespace ivra::client
