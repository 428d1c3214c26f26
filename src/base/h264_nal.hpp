#pragma once
// The H.264 NAL unit types the program looks at, shared by the encoders, the simulated hardware encoder and the
// RTP packetizer, so a type is spelled by its name everywhere.

#include <cstdint>

namespace quill::base {

inline constexpr std::uint8_t NAL_SLICE = 1;                // a coded slice of a non-IDR picture
inline constexpr std::uint8_t NAL_IDR_SLICE = 5;            // a coded slice of an IDR picture
inline constexpr std::uint8_t NAL_SEQUENCE_PARAMETERS = 7;  // SPS
inline constexpr std::uint8_t NAL_PICTURE_PARAMETERS = 8;   // PPS

// The type in a NAL unit's first byte (its low five bits).
constexpr std::uint8_t nal_unit_type(std::uint8_t header) { return header & 0x1f; }

}  // namespace quill::base
