#pragma once
// The agent's connection state and gathering state, each one byte in an atomic cell.

#include <cstdint>
#include <string_view>

namespace kestrune {

enum class ConnectionState : std::uint8_t {
    Unspecified = 0,
    New = 1,
    Checking = 2,
    Connected = 3,
    Completed = 4,
    Failed = 5,
    Disconnected = 6,
    Closed = 7,
};

// A stored byte above 7 reads as Unspecified.
ConnectionState connection_state_from_code(std::uint8_t code);
// "Unspecified", "New", "Checking", "Connected", "Completed", "Failed", "Disconnected", "Closed".
std::string_view connection_state_name(ConnectionState state);

enum class GatheringState : std::uint8_t { Unspecified = 0, New = 1, Gathering = 2, Complete = 3 };

}  // namespace kestrune
