#include "rtc/media_negotiation.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <charconv>

namespace quill::rtc {
namespace {

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trim(std::string_view v) {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return v;
}

// "<pt> <rest>" of rtpmap, fmtp and rtcp-fb values; pt may be "*" for rtcp-fb.
std::pair<std::string_view, std::string_view> split_payload(std::string_view value) {
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return {value, {}};
    return {value.substr(0, space), trim(value.substr(space + 1))};
}

// A parameter of an fmtp line ("a=b;c=d"); empty when missing.
std::string fmtp_value(std::string_view fmtp, std::string_view key) {
    while (!fmtp.empty()) {
        const auto semi = fmtp.find(';');
        auto item = trim(fmtp.substr(0, semi));
        const auto eq = item.find('=');
        if (eq != std::string_view::npos && base::equals_ignoring_ascii_case(trim(item.substr(0, eq)), key))
            return std::string(trim(item.substr(eq + 1)));
        if (semi == std::string_view::npos) break;
        fmtp.remove_prefix(semi + 1);
    }
    return {};
}

bool same_h264(std::string_view offered, std::string_view ours) {
    auto mode = [](std::string_view f) {
        auto m = fmtp_value(f, "packetization-mode");
        return m.empty() ? std::string("0") : m;
    };
    // profile_idc and profile-iop, the first four hex digits; the level is the last two.
    auto profile = [](std::string_view f) {
        auto p = fmtp_value(f, "profile-level-id");
        if (p.empty()) p = "42000a";
        return p.size() == 6 ? p.substr(0, 4) : std::string();
    };
    const auto po = profile(offered);
    return mode(offered) == mode(ours) && !po.empty() && base::equals_ignoring_ascii_case(po, profile(ours));
}

std::string feedback_text(const RtcpFeedback& f) { return f.parameter.empty() ? f.type : f.type + " " + f.parameter; }

}  // namespace

SdpDirection offered_direction(const SdpMedia& section) {
    SdpDirection d = SdpDirection::SendRecv;
    for (const auto& a : section.attributes) {
        if (a.value) continue;
        if (a.name == "sendonly") d = SdpDirection::SendOnly;
        else if (a.name == "recvonly") d = SdpDirection::RecvOnly;
        else if (a.name == "inactive") d = SdpDirection::Inactive;
        else if (a.name == "sendrecv") d = SdpDirection::SendRecv;
    }
    return d;
}

std::vector<OfferedFormat> offered_formats(const SdpMedia& section) {
    std::vector<OfferedFormat> out;
    for (const auto& f : section.formats) {
        auto pt = number<unsigned>(f);
        if (!pt || *pt > 127) continue;
        out.push_back({static_cast<std::uint8_t>(*pt), {}, 0, 0, {}, {}});
    }
    auto find = [&out](std::string_view pt) -> OfferedFormat* {
        auto n = number<unsigned>(pt);
        if (!n) return nullptr;
        for (auto& f : out)
            if (f.payload_type == *n) return &f;
        return nullptr;
    };
    std::vector<RtcpFeedback> any;
    for (const auto& a : section.attributes) {
        if (!a.value) continue;
        auto [pt, rest] = split_payload(*a.value);
        if (a.name == "rtpmap") {
            OfferedFormat* f = find(pt);
            if (!f) continue;
            // "<encoding>/<clock>[/<channels>]"
            const auto s1 = rest.find('/');
            if (s1 == std::string_view::npos) continue;
            f->encoding = std::string(rest.substr(0, s1));
            auto tail = rest.substr(s1 + 1);
            const auto s2 = tail.find('/');
            f->clock_rate = number<std::uint32_t>(tail.substr(0, s2)).value_or(0);
            if (s2 != std::string_view::npos) f->channels = number<std::uint16_t>(tail.substr(s2 + 1)).value_or(0);
        } else if (a.name == "fmtp") {
            if (OfferedFormat* f = find(pt)) f->fmtp = std::string(rest);
        } else if (a.name == "rtcp-fb") {
            const auto space = rest.find(' ');
            RtcpFeedback fb{std::string(rest.substr(0, space)),
                            space == std::string_view::npos ? std::string() : std::string(trim(rest.substr(space + 1)))};
            if (pt == "*") any.push_back(fb);
            else if (OfferedFormat* f = find(pt)) f->feedback.push_back(std::move(fb));
        }
    }
    for (auto& f : out) f.feedback.insert(f.feedback.end(), any.begin(), any.end());
    return out;
}

std::optional<MediaKind> rtp_section_kind(const SdpMedia& section) {
    if ((section.port == 0 && !section.bundle_only) || section.protocol.find("RTP/") == std::string::npos) {
        return std::nullopt;
    }
    if (section.kind == "audio") return MediaKind::Audio;
    if (section.kind == "video") return MediaKind::Video;
    return std::nullopt;
}

std::optional<OfferedFormat> match_format(std::span<const OfferedFormat> offered, const RtpCodecCapability& ours) {
    const auto name = encoding_name(ours.mime_type);
    for (const auto& f : offered) {
        if (!base::equals_ignoring_ascii_case(f.encoding, name) || f.clock_rate != ours.clock_rate) continue;
        // An rtpmap without channels means one (RFC 8866 6.6); video codecs register 0.
        const std::uint16_t channels = f.channels == 0 ? 1 : f.channels;
        if (ours.channels != 0 && channels != ours.channels) continue;
        if (base::equals_ignoring_ascii_case(name, "H264") && !same_h264(f.fmtp, ours.sdp_fmtp_line)) continue;
        return f;
    }
    return std::nullopt;
}

std::optional<int> offered_extension_id(const SdpMedia& section, std::string_view uri) {
    for (const auto* a : section.attributes_named("extmap")) {
        if (!a->value) continue;
        auto [id_text, rest] = split_payload(*a->value);
        // "<id>[/<direction>] <uri> [<attributes>]"
        id_text = id_text.substr(0, id_text.find('/'));
        const auto u = rest.substr(0, rest.find(' '));
        if (u != uri) continue;
        auto id = number<int>(id_text);
        if (id && *id >= 1 && *id <= 14) return *id;
    }
    return std::nullopt;
}

std::vector<MediaSectionPlan> plan_media(const SessionDescription& offer, const MediaEngine& engine,
                                         std::span<const TrackWish> tracks) {
    std::vector<MediaSectionPlan> plans;
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const SdpMedia& section = offer.media[i];
        const auto kind = rtp_section_kind(section);
        if (!kind) continue;
        const auto offered = offered_formats(section);
        for (const auto& codec : engine.codecs(*kind)) {
            auto format = match_format(offered, codec.capability);
            if (!format) continue;
            MediaSectionPlan plan;
            plan.section = i;
            plan.kind = *kind;
            plan.codec = codec;
            plan.codec.payload_type = format->payload_type;
            for (const auto& fb : codec.capability.rtcp_feedback) {
                if (std::find(format->feedback.begin(), format->feedback.end(), fb) != format->feedback.end())
                    plan.feedback.push_back(feedback_text(fb));
            }
            for (const auto& uri : engine.header_extensions(*kind)) {
                if (auto id = offered_extension_id(section, uri)) plan.extensions.emplace_back(*id, uri);
            }
            plan.reduced_size = !section.attributes_named("rtcp-rsize").empty();
            plans.push_back(std::move(plan));
            break;
        }
    }
    // Each track on the first free section of its kind whose offerer receives.
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        for (auto& plan : plans) {
            if (plan.track || plan.kind != tracks[t].kind) continue;
            const auto direction = offered_direction(offer.media[plan.section]);
            if (direction != SdpDirection::RecvOnly && direction != SdpDirection::SendRecv) continue;
            if (!same_mime_type(plan.codec.capability.mime_type, tracks[t].capability.mime_type)) continue;
            plan.track = t;
            break;
        }
    }
    return plans;
}

}  // namespace quill::rtc
