#include "rtc/dcep.hpp"

#include "base/big_endian.hpp"

namespace quill::rtc {

using base::Error;
using base::Result;

Result<DataChannelOpen> parse_dcep_open(std::span<const std::uint8_t> m) {
    if (m.size() < 12) return Error("DCEP: DATA_CHANNEL_OPEN shorter than 12 bytes");
    if (m[0] != DCEP_OPEN) return Error("DCEP: not a DATA_CHANNEL_OPEN");
    DataChannelOpen open;
    switch (m[1]) {
        case 0x00: case 0x80: case 0x01: case 0x81: case 0x02: case 0x82:
            open.channel_type = static_cast<ChannelType>(m[1]);
            break;
        default:
            return Error("DCEP: unknown channel type " + std::to_string(m[1]));
    }
    open.priority = boost::endian::load_big_u16(m.data() + 2);
    open.reliability = boost::endian::load_big_u32(m.data() + 4);
    const std::size_t label_length = boost::endian::load_big_u16(m.data() + 8);
    const std::size_t protocol_length = boost::endian::load_big_u16(m.data() + 10);
    if (12 + label_length + protocol_length != m.size()) return Error("DCEP: lengths do not match the message");
    open.label.assign(m.begin() + 12, m.begin() + 12 + static_cast<std::ptrdiff_t>(label_length));
    open.protocol.assign(m.begin() + 12 + static_cast<std::ptrdiff_t>(label_length), m.end());
    return open;
}

std::vector<std::uint8_t> write_dcep_open(const DataChannelOpen& open) {
    std::vector<std::uint8_t> m;
    const auto label_length = static_cast<std::uint16_t>(std::min<std::size_t>(open.label.size(), 65535));
    const auto protocol_length = static_cast<std::uint16_t>(std::min<std::size_t>(open.protocol.size(), 65535));
    m.push_back(DCEP_OPEN);
    m.push_back(static_cast<std::uint8_t>(open.channel_type));
    base::append_big(m, open.priority);
    base::append_big(m, open.reliability);
    base::append_big(m, label_length);
    base::append_big(m, protocol_length);
    m.insert(m.end(), open.label.begin(), open.label.begin() + label_length);
    m.insert(m.end(), open.protocol.begin(), open.protocol.begin() + protocol_length);
    return m;
}

std::vector<std::uint8_t> write_dcep_ack() { return {DCEP_ACK}; }

}  // namespace quill::rtc
