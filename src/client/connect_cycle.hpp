#pragma once
#include "client/room.hpp"

namespace ivra::client {

// The connect cycles rooms use: a connect manager per connection cycle.
ConnectCycleFactory connect_cycles();

}  // namespace ivra::client
