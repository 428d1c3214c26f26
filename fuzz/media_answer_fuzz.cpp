// The offer's media sections reach us from the network: reading their formats, fmtp parameters, feedback and
// header extensions, placing the session's four tracks and answering may not crash, and the answer must read back.
// Every section we accept sends with our codec under one of the offer's payload types.

#include "rtc/media_negotiation.hpp"
#include "rtc/sdp.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace {

using namespace quill::rtc;

const MediaEngine& engine() {
    static const MediaEngine e = [] {
        MediaEngine m;
        // The session's own fixed codecs and processors, which always register.
        (void)m.register_codec({{"video/H264", 90000, 0,
                                 "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                                 {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}}},
                                109},
                               MediaKind::Video);
        (void)m.register_codec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111}, MediaKind::Audio);
        MediaProcessors p;
        (void)register_default_processors(m, p);
        return m;
    }();
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto offer = parse_sdp(text);
    if (!offer) return 0;
    const auto& e = engine();
    const std::vector<TrackWish> tracks{{MediaKind::Audio, e.codecs(MediaKind::Audio)[0].capability},
                                        {MediaKind::Video, e.codecs(MediaKind::Video)[0].capability},
                                        {MediaKind::Video, e.codecs(MediaKind::Video)[0].capability},
                                        {MediaKind::Video, e.codecs(MediaKind::Video)[0].capability}};
    const auto plans = plan_media(*offer, e, tracks);
    AnswerParams params;
    params.ice_ufrag = "u";
    params.ice_pwd = "p";
    params.fingerprint = {"sha-256", "AA"};
    params.session_id = "1";
    for (const auto& plan : plans) {
        if (plan.section >= offer->media.size()) std::abort();
        // A format is a payload type by its number: "0108" offers 108, which the answer writes as "108".
        bool offered = false;
        for (const auto& f : offer->media[plan.section].formats) {
            unsigned n = 0;
            const auto end = f.data() + f.size();
            const auto [at, ec] = std::from_chars(f.data(), end, n);
            offered = offered || (ec == std::errc() && at == end && n == plan.codec.payload_type);
        }
        if (!offered) std::abort();
        for (const auto& [id, uri] : plan.extensions)
            if (id < 1 || id > 14) std::abort();
        SdpMediaAnswer m;
        m.section = plan.section;
        m.payload_type = plan.codec.payload_type;
        m.rtpmap = "H264/90000";
        m.fmtp = plan.codec.capability.sdp_fmtp_line;
        m.feedback = plan.feedback;
        m.extensions = plan.extensions;
        m.send = plan.track.has_value();
        m.ssrc = 1;
        m.cname = "c";
        m.stream_id = "s";
        m.track_id = "t";
        params.media.push_back(m);
    }
    if (auto answer = make_answer(*offer, params)) {
        if (!parse_sdp(write_sdp(*answer))) std::abort();
        if (answer->media.size() != offer->media.size()) std::abort();
    }
    return 0;
}
