#pragma once
// Network byte order for the wire formats of the agent (STUN, TURN channel data and framing, mDNS): Boost.Endian's
// loads and stores, and the appends the message builders make with them.

#include "base/big_endian.hpp"

#include <boost/endian/conversion.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrune {

// The value at `at`; the caller has checked that the bytes are there.
inline std::uint16_t read_big_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return boost::endian::load_big_u16(bytes.data() + at);
}
inline std::uint32_t read_big_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return boost::endian::load_big_u32(bytes.data() + at);
}

inline void append_big_u16(std::vector<std::uint8_t>& out, std::uint16_t value) { quill::base::append_big(out, value); }
inline void append_big_u32(std::vector<std::uint8_t>& out, std::uint32_t value) { quill::base::append_big(out, value); }
inline void append_big_u64(std::vector<std::uint8_t>& out, std::uint64_t value) { quill::base::append_big(out, value); }

}  // namespace kestrune
