#pragma once
// The framing of a TURN stream (TCP or TLS): STUN and ChannelData messages follow each other with nothing between
// them, and the receiver cuts them out by the length in their headers. The framer holds the bytes read and not
// yet given out, never more than one largest message plus one read, so a hostile length cannot make it grow.

#include "base/bytes.hpp"
#include "ice/net/net_error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrune::turn {

using quill::base::ByteView;

// The size of one read from the stream.
inline constexpr std::size_t RELAY_READ_CHUNK = 2048;
// Enough bytes to see a message's kind and length.
inline constexpr std::size_t RELAY_FRAME_HEADER_SIZE = 4;
// No message on the stream may be longer, header and padding included.
inline constexpr std::size_t RELAY_MAX_FRAME = 0xFFFF;
// Bytes are read only while no whole message is pending, so the pending bytes of an unfinished message (at most
// one less than the largest) plus one read always fit.
inline constexpr std::size_t RELAY_FRAMER_CAPACITY = RELAY_MAX_FRAME - 1 + RELAY_READ_CHUNK;

// The error of a stream that can never frame again: kind InvalidData.
inline constexpr std::string_view RELAY_FRAMING_TEXT = "relay framing";

// The whole length of the message that `header` (at least RELAY_FRAME_HEADER_SIZE bytes) begins: a STUN message
// (top bits 00) is its 20-byte header plus its length, a ChannelData message (01) its 4-byte header plus its
// length rounded up to 4. Fails with RELAY_FRAMING_TEXT for the kinds 10 and 11 and for a total past
// RELAY_MAX_FRAME.
IoResult<std::size_t> relay_frame_size(ByteView header);

class RelayFramer {
public:
    // Appends as many of `bytes` as the bound leaves room for and gives that count. Whenever next() has asked for
    // more bytes, at least RELAY_READ_CHUNK of them fit.
    std::size_t feed(ByteView bytes);

    // The next whole message: its first min(size, out.size()) bytes go into `out`, the rest of it is dropped, and
    // the count copied is given. Nothing (no value) while the pending bytes end inside a message. A failure leaves
    // the pending bytes as they were, so every later call fails the same way.
    IoResult<std::optional<std::size_t>> next(std::span<std::uint8_t> out);

    // Bytes fed and not yet given out.
    std::size_t pending() const { return bytes_.size() - head_; }
    // How many bytes feed() would take now.
    std::size_t room() const { return RELAY_FRAMER_CAPACITY - pending(); }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t head_ = 0;  // where the pending bytes begin in bytes_
};

}  // namespace kestrune::turn
