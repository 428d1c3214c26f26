#include "ice/turn/channel_data.hpp"

#include "ice/util/big_endian.hpp"

#include <string>

namespace kestrune::turn {
namespace {

IoError malformed(const char* why) { return IoError{IoErrorKind::InvalidData, std::string("channel data: ") + why}; }

}  // namespace

bool is_valid_channel_number(std::uint16_t channel) {
    return channel >= MIN_CHANNEL_NUMBER && channel <= MAX_CHANNEL_NUMBER;
}

IoResult<std::vector<std::uint8_t>> encode_channel_data(std::uint16_t channel, ByteView data,
                                                        ChannelDataPadding padding) {
    if (!is_valid_channel_number(channel))
        return IoError{IoErrorKind::InvalidInput, "channel data: channel number out of range"};
    if (data.size() > MAX_CHANNEL_DATA_LENGTH)
        return IoError{IoErrorKind::InvalidInput, "channel data: data too long"};
    const std::size_t total = padding == ChannelDataPadding::ToFour ? padded_channel_data_size(data.size())
                                                                     : CHANNEL_DATA_HEADER_SIZE + data.size();
    std::vector<std::uint8_t> out(total, 0);
    boost::endian::store_big_u16(out.data(), channel);
    boost::endian::store_big_u16(out.data() + 2, static_cast<std::uint16_t>(data.size()));
    for (std::size_t i = 0; i < data.size(); ++i) out[CHANNEL_DATA_HEADER_SIZE + i] = data[i];
    return out;
}

IoResult<ChannelData> decode_channel_data(ByteView bytes) {
    if (bytes.size() < CHANNEL_DATA_HEADER_SIZE) return malformed("shorter than its header");
    const std::uint16_t channel = read_big_u16(bytes, 0);
    const std::size_t length = read_big_u16(bytes, 2);
    if (!is_valid_channel_number(channel)) return malformed("channel number out of range");
    if (bytes.size() < CHANNEL_DATA_HEADER_SIZE + length) return malformed("length past the end");
    if (bytes.size() > padded_channel_data_size(length)) return malformed("bytes after the padding");
    return ChannelData{channel, bytes.subspan(CHANNEL_DATA_HEADER_SIZE, length)};
}

}  // namespace kestrune::turn
