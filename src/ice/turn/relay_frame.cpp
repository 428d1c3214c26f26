#include "ice/turn/relay_frame.hpp"

#include "ice/stun/stun_message.hpp"
#include "ice/turn/channel_data.hpp"
#include "ice/util/big_endian.hpp"

#include <algorithm>
#include <string>

namespace kestrune::turn {

IoResult<std::size_t> relay_frame_size(ByteView header) {
    const auto framing = [] { return IoError{IoErrorKind::InvalidData, std::string(RELAY_FRAMING_TEXT)}; };
    if (header.size() < RELAY_FRAME_HEADER_SIZE) return framing();
    const std::size_t length = read_big_u16(header, 2);
    std::size_t total = 0;
    switch (header[0] >> 6) {
        case 0: total = stun::HEADER_SIZE + length; break;
        case 1: total = padded_channel_data_size(length); break;
        default: return framing();
    }
    if (total > RELAY_MAX_FRAME) return framing();
    return total;
}

std::size_t RelayFramer::feed(ByteView bytes) {
    const std::size_t take = std::min(bytes.size(), room());
    if (take == 0) return 0;
    // Given-out bytes are dropped only here, so a run of messages taken from one read moves the rest once.
    if (head_ > 0) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    return take;
}

IoResult<std::optional<std::size_t>> RelayFramer::next(std::span<std::uint8_t> out) {
    if (pending() < RELAY_FRAME_HEADER_SIZE) return std::optional<std::size_t>{};
    const ByteView rest = ByteView(bytes_).subspan(head_);
    const auto total = relay_frame_size(rest);
    if (!total) return total.error();
    if (rest.size() < *total) return std::optional<std::size_t>{};
    const std::size_t copied = std::min(*total, out.size());
    std::copy_n(rest.begin(), copied, out.begin());
    head_ += *total;
    if (head_ == bytes_.size()) {
        bytes_.clear();
        head_ = 0;
    }
    return std::optional<std::size_t>{copied};
}

}  // namespace kestrune::turn
