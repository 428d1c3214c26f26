#pragma once
// What media a peer connection may negotiate: the codecs per media kind, in order of preference, with their
// payload types, format parameters and RTCP feedback, and the RTP header extensions. The processor set says what
// the stack itself does for every media stream (answering NACKs from a send history, sender reports).

#include "base/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quill::rtc {

enum class MediaKind : std::uint8_t { Audio, Video };
std::string_view media_kind_name(MediaKind kind);  // "audio", "video"

// "a=rtcp-fb:<pt> <type> [<parameter>]".
struct RtcpFeedback {
    std::string type;       // "nack", "ccm", "goog-remb", ...
    std::string parameter;  // "pli", "fir", or empty

    friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

struct RtpCodecCapability {
    std::string mime_type;  // "video/H264", "audio/opus"
    std::uint32_t clock_rate = 0;
    std::uint16_t channels = 0;
    std::string sdp_fmtp_line;
    std::vector<RtcpFeedback> rtcp_feedback;

    friend bool operator==(const RtpCodecCapability&, const RtpCodecCapability&) = default;
};

struct RtpCodecParameters {
    RtpCodecCapability capability;
    std::uint8_t payload_type = 0;
};

// The header extensions we write on video. abs-send-time: the sender's clock at sending, which the receiver's
// bandwidth estimate (and so its REMB) is built on. playout-delay: the least and most time the receiver may hold a
// picture before showing it.
inline constexpr std::string_view ABS_SEND_TIME_URI = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr std::string_view PLAYOUT_DELAY_URI = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The MIME subtype's encoding name as SDP writes it ("H264", "opus"), and whether two MIME types name one codec.
std::string_view encoding_name(std::string_view mime_type);
bool same_mime_type(std::string_view a, std::string_view b);

class MediaEngine {
public:
    // Refused: a payload type outside 96..127 or already taken, a MIME type that is not "<kind>/<name>" of this
    // kind, or a clock rate of 0.
    base::Result<void> register_codec(RtpCodecParameters codec, MediaKind kind);
    // Refused: a URI we do not write (abs-send-time and playout-delay are the ones we do).
    base::Result<void> register_header_extension(std::string_view uri, MediaKind kind);

    const std::vector<RtpCodecParameters>& codecs(MediaKind kind) const;
    const std::vector<std::string>& header_extensions(MediaKind kind) const;
    // The codec of this kind with the same MIME type, clock rate and channels; null when none.
    const RtpCodecParameters* find(const RtpCodecCapability& capability, MediaKind kind) const;
    // Sections of this kind can be answered.
    bool has(MediaKind kind) const { return !codecs(kind).empty(); }

    // Adds the feedback to every codec of the kind that does not carry it yet.
    void add_feedback(MediaKind kind, const RtcpFeedback& feedback);

private:
    std::vector<RtpCodecParameters> audio_;
    std::vector<RtpCodecParameters> video_;
    std::vector<std::string> audio_extensions_;
    std::vector<std::string> video_extensions_;
};

// What the stack does for each outgoing stream.
struct MediaProcessors {
    // Generic NACKs are answered by sending the packets again from a history of the last `send_history` packets.
    bool nack_responder = false;
    std::size_t send_history = 1024;
    // Sender reports every `report_interval`.
    bool sender_reports = false;
    std::chrono::milliseconds report_interval{1000};
};

// The defaults: NACK answers ("nack" and "nack pli" feedback on every video codec) and sender reports, and the
// abs-send-time and playout-delay extensions on video. Transport-wide congestion control is deliberately not
// offered: a browser that negotiates it stops sending REMB, which is the bitrate feedback the host acts on.
base::Result<void> register_default_processors(MediaEngine& engine, MediaProcessors& processors);

}  // namespace quill::rtc
