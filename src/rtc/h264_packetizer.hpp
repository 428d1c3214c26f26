#pragma once
// Payloads for RTP from encoded media: H.264 access units in Annex-B form cut into packets of RFC 6184's
// packetization mode 1 (single NAL unit packets, FU-A fragments, STAP-A for the parameter sets), and Opus
// frames, which go one to a packet (RFC 7587).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quill::rtc {

// One RTP payload and whether its packet carries the marker bit.
struct RtpPayload {
    std::vector<std::uint8_t> data;
    bool marker = false;

    friend bool operator==(const RtpPayload&, const RtpPayload&) = default;
};

// The NAL units of an Annex-B byte stream, start codes (3 or 4 bytes) and trailing zero bytes removed; what
// precedes the first start code is not a NAL unit and is skipped, as are empty ones.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream);

struct H264PacketizerConfig {
    // Room for the RTP payload in one packet: what the MTU leaves after IP, UDP, RTP, header extensions and the
    // SRTP tag. Less than 3 is taken as 3, the least an FU-A can carry data in.
    std::size_t max_payload = 1200;
    // SPS and PPS that follow each other go out in one STAP-A when they fit.
    bool aggregate_parameter_sets = true;
};

class H264Packetizer {
public:
    explicit H264Packetizer(H264PacketizerConfig config = {});

    // The payloads of one access unit, in order; the last carries the marker bit. None for a unit without NALs.
    std::vector<RtpPayload> packetize(std::span<const std::uint8_t> access_unit) const;

private:
    H264PacketizerConfig config_;
};

// One Opus frame, one payload. The marker goes on the first packet after a silence (discontinuous
// transmission), per RFC 3551 4.1.
RtpPayload packetize_opus(std::span<const std::uint8_t> frame, bool after_silence);

}  // namespace quill::rtc
