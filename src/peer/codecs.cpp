#include "peer/codecs.hpp"

namespace quill::peer {

namespace {
constexpr const char* H264_FMTP = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
constexpr const char* OPUS_FMTP = "minptime=10;useinbandfec=1";
}  // namespace

rtc::RtpCodecCapability h264_capability() { return {"video/H264", 90000, 0, H264_FMTP, {}}; }

rtc::RtpCodecCapability opus_capability() { return {"audio/opus", 48000, 2, OPUS_FMTP, {}}; }

base::Result<void> register_session_codecs(rtc::MediaEngine& engine, rtc::MediaProcessors& processors) {
    auto video = h264_capability();
    video.rtcp_feedback = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
    if (auto r = engine.register_codec({video, 109}, rtc::MediaKind::Video); !r) return r.error();
    if (auto r = engine.register_codec({opus_capability(), 111}, rtc::MediaKind::Audio); !r) return r.error();
    return rtc::register_default_processors(engine, processors);
}

}  // namespace quill::peer
