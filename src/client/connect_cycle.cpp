/*
 * Makes each connection cycle's manager from the room's join state and the user data that cycle
 * announces.
 */
#include "client/connect_cycle.hpp"

#include "client/connect_manager.hpp"

namespace ivra::client {

ConnectCycleFactory connect_cycles() {
  return [](std::shared_ptr<Room> room, Bytes user_data) -> std::unique_ptr<ConnectCycle> {
    return std::make_unique<ConnectManager>(room->join_state(), std::move(user_data));
  };
}

}  // namespace ivra::client
