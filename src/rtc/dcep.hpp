#pragma once
// The Data Channel Establishment Protocol (RFC 8832) and the payload protocol identifiers of RFC 8831 8: the
// messages that open a channel, read from the peer and written by us.

#include "base/error.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quill::rtc {

// SCTP payload protocol identifiers (RFC 8831 8).
namespace ppid {
inline constexpr std::uint32_t DCEP = 50;
inline constexpr std::uint32_t STRING = 51;
inline constexpr std::uint32_t BINARY_PARTIAL = 52;  // deprecated
inline constexpr std::uint32_t BINARY = 53;
inline constexpr std::uint32_t STRING_PARTIAL = 54;  // deprecated
inline constexpr std::uint32_t STRING_EMPTY = 56;
inline constexpr std::uint32_t BINARY_EMPTY = 57;
}  // namespace ppid

inline constexpr std::uint8_t DCEP_OPEN = 0x03;
inline constexpr std::uint8_t DCEP_ACK = 0x02;

// Channel types (RFC 8832 5.1): the high bit makes the channel unordered.
enum class ChannelType : std::uint8_t {
    Reliable = 0x00,
    ReliableUnordered = 0x80,
    PartialReliableRexmit = 0x01,
    PartialReliableRexmitUnordered = 0x81,
    PartialReliableTimed = 0x02,
    PartialReliableTimedUnordered = 0x82,
};

struct DataChannelOpen {
    ChannelType channel_type = ChannelType::Reliable;
    std::uint16_t priority = 0;
    // Retransmissions, or milliseconds of lifetime, by channel type; 0 for reliable channels.
    std::uint32_t reliability = 0;
    std::string label;
    std::string protocol;

    bool ordered() const { return (static_cast<std::uint8_t>(channel_type) & 0x80) == 0; }
    bool reliable() const { return (static_cast<std::uint8_t>(channel_type) & 0x7F) == 0; }
    friend bool operator==(const DataChannelOpen&, const DataChannelOpen&) = default;
};

// DATA_CHANNEL_OPEN: refused when short, of another type, of an unknown channel type, or when the label and
// protocol lengths do not add up to the message's length.
base::Result<DataChannelOpen> parse_dcep_open(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> write_dcep_open(const DataChannelOpen& open);
// DATA_CHANNEL_ACK: the one byte 0x02.
std::vector<std::uint8_t> write_dcep_ack();

}  // namespace quill::rtc
