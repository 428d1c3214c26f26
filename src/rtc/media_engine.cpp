#include "rtc/media_engine.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace quill::rtc {

std::string_view media_kind_name(MediaKind kind) { return kind == MediaKind::Audio ? "audio" : "video"; }

std::string_view encoding_name(std::string_view mime_type) {
    const auto slash = mime_type.find('/');
    return slash == std::string_view::npos ? mime_type : mime_type.substr(slash + 1);
}

bool same_mime_type(std::string_view a, std::string_view b) { return base::equals_ignoring_ascii_case(a, b); }

base::Result<void> MediaEngine::register_codec(RtpCodecParameters codec, MediaKind kind) {
    const auto& c = codec.capability;
    if (codec.payload_type < 96 || codec.payload_type > 127)
        return base::Error("codec " + c.mime_type + ": payload type " + std::to_string(codec.payload_type) +
                           " is not a dynamic one (96 to 127)");
    const std::string prefix = std::string(media_kind_name(kind)) + "/";
    const std::string_view head = std::string_view(c.mime_type).substr(0, prefix.size());
    if (c.mime_type.size() <= prefix.size() || !base::equals_ignoring_ascii_case(head, prefix))
        return base::Error("codec " + c.mime_type + " is not an " + std::string(media_kind_name(kind)) + " codec");
    if (c.clock_rate == 0) return base::Error("codec " + c.mime_type + " has no clock rate");
    for (const auto* list : {&audio_, &video_}) {
        for (const auto& known : *list) {
            if (known.payload_type == codec.payload_type)
                return base::Error("payload type " + std::to_string(codec.payload_type) + " is taken by " +
                                   known.capability.mime_type);
        }
    }
    (kind == MediaKind::Audio ? audio_ : video_).push_back(std::move(codec));
    return {};
}

base::Result<void> MediaEngine::register_header_extension(std::string_view uri, MediaKind kind) {
    if (uri != ABS_SEND_TIME_URI && uri != PLAYOUT_DELAY_URI)
        return base::Error("RTP header extension " + std::string(uri) + " is not supported");
    auto& list = kind == MediaKind::Audio ? audio_extensions_ : video_extensions_;
    if (std::find(list.begin(), list.end(), uri) == list.end()) list.emplace_back(uri);
    return {};
}

const std::vector<RtpCodecParameters>& MediaEngine::codecs(MediaKind kind) const {
    return kind == MediaKind::Audio ? audio_ : video_;
}

const std::vector<std::string>& MediaEngine::header_extensions(MediaKind kind) const {
    return kind == MediaKind::Audio ? audio_extensions_ : video_extensions_;
}

const RtpCodecParameters* MediaEngine::find(const RtpCodecCapability& capability, MediaKind kind) const {
    for (const auto& c : codecs(kind)) {
        if (same_mime_type(c.capability.mime_type, capability.mime_type) &&
            c.capability.clock_rate == capability.clock_rate && c.capability.channels == capability.channels)
            return &c;
    }
    return nullptr;
}

void MediaEngine::add_feedback(MediaKind kind, const RtcpFeedback& feedback) {
    for (auto& c : kind == MediaKind::Audio ? audio_ : video_) {
        auto& list = c.capability.rtcp_feedback;
        if (std::find(list.begin(), list.end(), feedback) == list.end()) list.push_back(feedback);
    }
}

base::Result<void> register_default_processors(MediaEngine& engine, MediaProcessors& processors) {
    processors.nack_responder = true;
    engine.add_feedback(MediaKind::Video, {"nack", ""});
    engine.add_feedback(MediaKind::Video, {"nack", "pli"});
    processors.sender_reports = true;
    if (auto r = engine.register_header_extension(ABS_SEND_TIME_URI, MediaKind::Video); !r) return r;
    return engine.register_header_extension(PLAYOUT_DELAY_URI, MediaKind::Video);
}

}  // namespace quill::rtc
