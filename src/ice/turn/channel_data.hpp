#pragma once
// ChannelData messages (RFC 8656): the short framing of relayed data on a bound channel, a 2-byte channel number,
// a 2-byte data length and the data, padded to a multiple of 4 on stream transports.

#include "base/bytes.hpp"
#include "ice/net/net_error.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune::turn {

using quill::base::ByteView;

// The channels a client may bind. RFC 5766 allowed up to 0x7FFF; RFC 8656 keeps 0x5000 and above for other
// protocols that share the port, so neither end uses them.
inline constexpr std::uint16_t MIN_CHANNEL_NUMBER = 0x4000;
inline constexpr std::uint16_t MAX_CHANNEL_NUMBER = 0x4FFF;
inline constexpr std::size_t CHANNEL_DATA_HEADER_SIZE = 4;
// The length field counts the data in 16 bits.
inline constexpr std::size_t MAX_CHANNEL_DATA_LENGTH = 0xFFFF;

// Over UDP the padding may be left out; over TCP and TLS the receiver's framing counts on it.
enum class ChannelDataPadding : std::uint8_t { None, ToFour };

bool is_valid_channel_number(std::uint16_t channel);

// The length of a whole ChannelData message carrying `data_length` bytes, padded to 4.
constexpr std::size_t padded_channel_data_size(std::size_t data_length) {
    return CHANNEL_DATA_HEADER_SIZE + ((data_length + 3) & ~std::size_t{3});
}

// A decoded message: the data is a view into the bytes that were decoded.
struct ChannelData {
    std::uint16_t channel = MIN_CHANNEL_NUMBER;
    ByteView data;
};

// Fails (kind InvalidInput) for a channel outside the bindable range or data past the 16-bit length. Padding
// bytes are zeros.
IoResult<std::vector<std::uint8_t>> encode_channel_data(std::uint16_t channel, ByteView data,
                                                        ChannelDataPadding padding);

// One whole message, padded or not: at most the 3 bytes of padding may follow the data, and their values are
// ignored. Fails (kind InvalidData) for a short header, a channel outside the bindable range, a length past the
// bytes given or more trailing bytes than padding explains.
IoResult<ChannelData> decode_channel_data(ByteView bytes);

}  // namespace kestrune::turn
