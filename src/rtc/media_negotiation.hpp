#pragma once
// Matching an offer's audio and video sections against our media engine and our tracks: which of the offer's
// formats is our codec (the offerer's payload type is kept), which header extensions both sides know, and which
// section each track goes out on. Tracks are placed in the order they were added, each on the first section of its
// kind that is still free and that the offerer wants to receive on; a track that finds none stays off.

#include "rtc/media_engine.hpp"
#include "rtc/sdp.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quill::rtc {

enum class SdpDirection : std::uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };
// The section's direction attribute; sendrecv when it has none (RFC 8866 6.7).
SdpDirection offered_direction(const SdpMedia& section);

// One format of an RTP section: "a=rtpmap", "a=fmtp" and "a=rtcp-fb" of its payload type.
struct OfferedFormat {
    std::uint8_t payload_type = 0;
    std::string encoding;  // "H264", "opus", ...
    std::uint32_t clock_rate = 0;
    std::uint16_t channels = 0;  // 0 when the rtpmap names none
    std::string fmtp;
    std::vector<RtcpFeedback> feedback;  // those of this payload type and of "*"
};
std::vector<OfferedFormat> offered_formats(const SdpMedia& section);

// The section's kind when it is an RTP section (audio or video over UDP/TLS/RTP/SAVPF or the like) that is not
// refused (port 0 without "bundle-only").
std::optional<MediaKind> rtp_section_kind(const SdpMedia& section);

// The first of the offered formats that is our codec: the same encoding, clock rate and channels and, for H.264,
// the same packetization mode and profile (the level may differ: level-asymmetry-allowed).
std::optional<OfferedFormat> match_format(std::span<const OfferedFormat> offered, const RtpCodecCapability& ours);

// The id the offer gives a header extension in this section; extensions that do not fit the one-byte form
// (ids 1 to 14) are not used.
std::optional<int> offered_extension_id(const SdpMedia& section, std::string_view uri);

// What we do with one of the offer's RTP sections.
struct MediaSectionPlan {
    std::size_t section = 0;
    MediaKind kind = MediaKind::Video;
    RtpCodecParameters codec;  // ours, with the offerer's payload type
    std::vector<std::string> feedback;                     // ours that the offer has too, "nack pli" form
    std::vector<std::pair<int, std::string>> extensions;   // ours that the offer has, with its ids
    bool reduced_size = false;
    std::optional<std::size_t> track;  // index into the tracks given; none: the section stays inactive
};

// The tracks' kinds and codecs, in the order they were added.
struct TrackWish {
    MediaKind kind = MediaKind::Video;
    RtpCodecCapability capability;
};

// A plan for every RTP section that has a format of ours; sections without one are left out (they are refused).
std::vector<MediaSectionPlan> plan_media(const SessionDescription& offer, const MediaEngine& engine,
                                         std::span<const TrackWish> tracks);

}  // namespace quill::rtc
