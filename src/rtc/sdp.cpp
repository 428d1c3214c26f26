#include "rtc/sdp.hpp"

#include "base/text.hpp"

#include <boost/endian/conversion.hpp>

#include <algorithm>
#include <charconv>

namespace quill::rtc {

using base::Error;
using base::Result;

namespace {

std::string_view trim_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::vector<std::string_view> split_spaces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Error line_error(std::size_t number, std::string_view what) {
    return Error("SDP line " + std::to_string(number) + ": " + std::string(what));
}

std::optional<SdpSetup> setup_from(std::string_view v) {
    if (v == "actpass") return SdpSetup::Actpass;
    if (v == "active") return SdpSetup::Active;
    if (v == "passive") return SdpSetup::Passive;
    if (v == "holdconn") return SdpSetup::Holdconn;
    return std::nullopt;
}

bool valid_fingerprint_value(std::string_view v) {
    // Pairs of hex digits joined by ':' (RFC 8122 5).
    if (v.empty() || (v.size() + 1) % 3 != 0) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i % 3 == 2) {
            if (v[i] != ':') return false;
        } else if (!base::is_hex_digit(v[i])) {
            return false;
        }
    }
    return true;
}

// The fields that an attribute carries, stored in the section or the session (the same set for both).
struct Fields {
    std::string* ice_ufrag;
    std::string* ice_pwd;
    std::vector<std::string>* ice_options;
    std::vector<SdpFingerprint>* fingerprints;
    SdpSetup* setup;
};

Result<void> take_common(const SdpAttribute& a, const Fields& f, std::size_t n) {
    const std::string_view v = a.value ? std::string_view(*a.value) : std::string_view();
    if (a.name == "ice-ufrag") {
        *f.ice_ufrag = std::string(v);
    } else if (a.name == "ice-pwd") {
        *f.ice_pwd = std::string(v);
    } else if (a.name == "ice-options") {
        for (auto o : split_spaces(v)) f.ice_options->emplace_back(o);
    } else if (a.name == "fingerprint") {
        auto parts = split_spaces(v);
        if (parts.size() != 2 || !valid_fingerprint_value(parts[1])) return line_error(n, "malformed fingerprint");
        f.fingerprints->push_back({base::ascii_lowered(parts[0]), std::string(parts[1])});
    } else if (a.name == "setup") {
        auto s = setup_from(v);
        if (!s) return line_error(n, "unknown setup role");
        *f.setup = *s;
    }
    return {};
}

Result<void> take_media_attribute(SdpMedia& m, const SdpAttribute& a, std::size_t n) {
    Fields f{&m.ice_ufrag, &m.ice_pwd, &m.ice_options, &m.fingerprints, &m.setup};
    if (auto r = take_common(a, f, n); !r) return r;
    const std::string_view v = a.value ? std::string_view(*a.value) : std::string_view();
    if (a.name == "mid") {
        m.mid = std::string(v);
    } else if (a.name == "sctp-port") {
        auto port = parse_number<std::uint16_t>(v);
        if (!port) return line_error(n, "malformed sctp-port");
        m.sctp_port = *port;
    } else if (a.name == "max-message-size") {
        auto size = parse_number<std::uint32_t>(v);
        if (!size) return line_error(n, "malformed max-message-size");
        m.max_message_size = *size;
    } else if (a.name == "candidate") {
        m.candidates.push_back("candidate:" + std::string(v));
    } else if (a.name == "end-of-candidates") {
        m.end_of_candidates = true;
    } else if (a.name == "rtcp-mux") {
        m.rtcp_mux = true;
    } else if (a.name == "bundle-only") {
        m.bundle_only = true;
    }
    return {};
}

Result<void> take_session_attribute(SessionDescription& d, const SdpAttribute& a, std::size_t n) {
    Fields f{&d.ice_ufrag, &d.ice_pwd, &d.ice_options, &d.fingerprints, &d.setup};
    if (auto r = take_common(a, f, n); !r) return r;
    if (a.name == "ice-lite") d.ice_lite = true;
    if (a.name == "group" && a.value) {
        auto parts = split_spaces(*a.value);
        if (!parts.empty() && parts[0] == "BUNDLE") {
            std::vector<std::string> mids;
            for (std::size_t i = 1; i < parts.size(); ++i) mids.emplace_back(parts[i]);
            d.bundle_groups.push_back(std::move(mids));
        }
    }
    return {};
}

Result<SdpMedia> parse_media_line(std::string_view v, std::size_t n) {
    auto parts = split_spaces(v);
    if (parts.size() < 3) return line_error(n, "malformed m= line");
    SdpMedia m;
    m.kind = std::string(parts[0]);
    auto port_text = parts[1];
    if (auto slash = port_text.find('/'); slash != std::string_view::npos) {
        auto count = parse_number<std::uint16_t>(port_text.substr(slash + 1));
        if (!count) return line_error(n, "malformed port count");
        m.port_count = *count;
        port_text = port_text.substr(0, slash);
    }
    auto port = parse_number<std::uint16_t>(port_text);
    if (!port) return line_error(n, "malformed port");
    m.port = *port;
    m.protocol = std::string(parts[2]);
    for (std::size_t i = 3; i < parts.size(); ++i) m.formats.emplace_back(parts[i]);
    return m;
}

Result<SdpOrigin> parse_origin(std::string_view v, std::size_t n) {
    auto parts = split_spaces(v);
    if (parts.size() != 6) return line_error(n, "malformed o= line");
    return SdpOrigin{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]),
                     std::string(parts[3]), std::string(parts[4]), std::string(parts[5])};
}

void write_attribute(std::string& out, const SdpAttribute& a) {
    out += "a=" + a.name;
    if (a.value) out += ":" + *a.value;
    out += "\r\n";
}

}  // namespace

std::string_view sdp_setup_name(SdpSetup setup) {
    switch (setup) {
        case SdpSetup::Actpass: return "actpass";
        case SdpSetup::Active: return "active";
        case SdpSetup::Passive: return "passive";
        case SdpSetup::Holdconn: return "holdconn";
        case SdpSetup::Unspecified: break;
    }
    return "";
}

bool SdpMedia::is_data_channel() const {
    return kind == "application" && (protocol == "UDP/DTLS/SCTP" || protocol == "TCP/DTLS/SCTP") &&
           std::find(formats.begin(), formats.end(), "webrtc-datachannel") != formats.end();
}

std::vector<const SdpAttribute*> SdpMedia::attributes_named(std::string_view name) const {
    std::vector<const SdpAttribute*> out;
    for (const auto& a : attributes)
        if (a.name == name) out.push_back(&a);
    return out;
}

std::string SessionDescription::ice_ufrag_of(const SdpMedia& m) const {
    return m.ice_ufrag.empty() ? ice_ufrag : m.ice_ufrag;
}
std::string SessionDescription::ice_pwd_of(const SdpMedia& m) const {
    return m.ice_pwd.empty() ? ice_pwd : m.ice_pwd;
}
std::vector<SdpFingerprint> SessionDescription::fingerprints_of(const SdpMedia& m) const {
    return m.fingerprints.empty() ? fingerprints : m.fingerprints;
}
SdpSetup SessionDescription::setup_of(const SdpMedia& m) const {
    return m.setup == SdpSetup::Unspecified ? setup : m.setup;
}

Result<SessionDescription> parse_sdp(std::string_view text) {
    if (text.size() > MAX_SDP_SIZE) return Error("SDP longer than " + std::to_string(MAX_SDP_SIZE) + " bytes");
    SessionDescription d;
    d.times.clear();
    std::size_t attribute_count = 0;
    std::size_t n = 0;
    bool saw_version = false, saw_origin = false, saw_name = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim_cr(text.substr(pos, end - pos));
        pos = end + 1;
        ++n;
        if (line.empty()) continue;  // a stray blank line, as some writers leave at the end
        if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0]))) {
            return line_error(n, "not a <type>=<value> line");
        }
        const char type = line[0];
        const std::string_view v = line.substr(2);
        if (v.find('\0') != std::string_view::npos) return line_error(n, "NUL in line");
        // The session lines v, o, s come first and in this order (RFC 8866 5).
        if (!saw_version) {
            if (type != 'v' || v != "0") return line_error(n, "the description must begin with v=0");
            saw_version = true;
            continue;
        }
        if (!saw_origin) {
            if (type != 'o') return line_error(n, "o= must follow v=");
            auto o = parse_origin(v, n);
            if (!o) return std::move(o).error();
            d.origin = std::move(*o);
            saw_origin = true;
            continue;
        }
        if (!saw_name) {
            if (type != 's') return line_error(n, "s= must follow o=");
            d.session_name = std::string(v);
            saw_name = true;
            continue;
        }
        if (type == 'm') {
            if (d.media.size() >= MAX_MEDIA_SECTIONS) return line_error(n, "too many media sections");
            auto m = parse_media_line(v, n);
            if (!m) return std::move(m).error();
            d.media.push_back(std::move(*m));
            continue;
        }
        SdpMedia* media = d.media.empty() ? nullptr : &d.media.back();
        switch (type) {
            case 'a': {
                if (++attribute_count > MAX_ATTRIBUTES) return line_error(n, "too many attributes");
                SdpAttribute a;
                if (auto colon = v.find(':'); colon != std::string_view::npos) {
                    a.name = std::string(v.substr(0, colon));
                    a.value = std::string(v.substr(colon + 1));
                } else {
                    a.name = std::string(v);
                }
                if (a.name.empty()) return line_error(n, "attribute without a name");
                auto taken = media ? take_media_attribute(*media, a, n) : take_session_attribute(d, a, n);
                if (!taken) return std::move(taken).error();
                (media ? media->attributes : d.attributes).push_back(std::move(a));
                break;
            }
            case 'c':
                (media ? media->connection : d.connection) = std::string(v);
                break;
            case 'b':
                if (media) media->bandwidths.emplace_back(v);
                break;
            case 't':
                if (media) return line_error(n, "t= inside a media section");
                if (d.times.size() >= 16) return line_error(n, "too many t= lines");
                d.times.emplace_back(v);
                break;
            default:
                // i, u, e, p, r, z, k: known to the grammar, of no use here; skipped.
                break;
        }
    }
    if (!saw_version || !saw_origin || !saw_name) return Error("SDP: missing v=, o= or s= line");
    if (d.times.empty()) d.times.emplace_back("0 0");
    return d;
}

std::string write_sdp(const SessionDescription& d) {
    std::string out;
    out += "v=" + std::to_string(d.version) + "\r\n";
    const auto& o = d.origin;
    out += "o=" + o.username + " " + o.session_id + " " + o.session_version + " " + o.net_type + " " + o.addr_type +
           " " + o.address + "\r\n";
    out += "s=" + d.session_name + "\r\n";
    if (d.connection) out += "c=" + *d.connection + "\r\n";
    for (const auto& t : d.times) out += "t=" + t + "\r\n";
    for (const auto& a : d.attributes) write_attribute(out, a);
    for (const auto& m : d.media) {
        out += "m=" + m.kind + " " + std::to_string(m.port);
        if (m.port_count != 1) out += "/" + std::to_string(m.port_count);
        out += " " + m.protocol;
        for (const auto& f : m.formats) out += " " + f;
        out += "\r\n";
        if (m.connection) out += "c=" + *m.connection + "\r\n";
        for (const auto& b : m.bandwidths) out += "b=" + b + "\r\n";
        for (const auto& a : m.attributes) write_attribute(out, a);
    }
    return out;
}

std::string fingerprint_hex(std::span<const std::uint8_t> digest) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i) out += ':';
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

bool fingerprint_equal(std::string_view a, std::string_view b) { return base::equals_ignoring_ascii_case(a, b); }

namespace {

const SdpMediaAnswer* media_answer_of(std::span<const SdpMediaAnswer> media, std::size_t section) {
    for (const auto& m : media)
        if (m.section == section) return &m;
    return nullptr;
}

std::size_t first_data_section(const SessionDescription& offer) {
    for (std::size_t i = 0; i < offer.media.size(); ++i)
        if (offer.media[i].is_data_channel() && (offer.media[i].port != 0 || offer.media[i].bundle_only)) return i;
    return std::string::npos;
}

void add_media_attributes(SdpMedia& m, const SdpMediaAnswer& a) {
    for (const auto& [id, uri] : a.extensions) m.attributes.push_back({"extmap", std::to_string(id) + " " + uri});
    m.attributes.push_back({a.send ? "sendonly" : "inactive", std::nullopt});
    if (a.send) m.attributes.push_back({"msid", a.stream_id + " " + a.track_id});
    m.attributes.push_back({"rtcp-mux", std::nullopt});
    if (a.reduced_size) m.attributes.push_back({"rtcp-rsize", std::nullopt});
    const std::string pt = std::to_string(a.payload_type);
    m.attributes.push_back({"rtpmap", pt + " " + a.rtpmap});
    for (const auto& f : a.feedback) m.attributes.push_back({"rtcp-fb", pt + " " + f});
    if (!a.fmtp.empty()) m.attributes.push_back({"fmtp", pt + " " + a.fmtp});
    if (a.send) {
        const std::string ssrc = std::to_string(a.ssrc);
        m.attributes.push_back({"ssrc", ssrc + " cname:" + a.cname});
        m.attributes.push_back({"ssrc", ssrc + " msid:" + a.stream_id + " " + a.track_id});
    }
    m.formats = {pt};
    m.rtcp_mux = true;
}

}  // namespace

std::size_t transport_section(const SessionDescription& offer, std::span<const SdpMediaAnswer> media) {
    const std::size_t data = first_data_section(offer);
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        // The transport's own section carries a port; bundle-only ones ride on it.
        if (offer.media[i].port == 0) continue;
        if (i == data || media_answer_of(media, i) != nullptr) return i;
    }
    return std::string::npos;
}

Result<SessionDescription> make_answer(const SessionDescription& offer, const AnswerParams& params) {
    const std::size_t transport = transport_section(offer, params.media);
    if (transport == std::string::npos) {
        return Error(params.media.empty() ? "the offer has no data channel section"
                                          : "the offer has no section we can answer");
    }
    const SdpMedia& t = offer.media[transport];
    if (t.mid.empty()) return Error("the offer's first section we answer has no mid");
    if (offer.ice_ufrag_of(t).empty() || offer.ice_pwd_of(t).empty()) {
        return Error("the offer has no ICE credentials");
    }
    if (offer.fingerprints_of(t).empty()) return Error("the offer has no DTLS fingerprint");
    SdpSetup ours = params.setup;
    switch (offer.setup_of(t)) {
        case SdpSetup::Active: ours = SdpSetup::Passive; break;
        case SdpSetup::Passive: ours = SdpSetup::Active; break;
        case SdpSetup::Holdconn: return Error("the offer holds the DTLS connection (setup holdconn)");
        case SdpSetup::Actpass:
        case SdpSetup::Unspecified:
            if (ours != SdpSetup::Active && ours != SdpSetup::Passive) ours = SdpSetup::Active;
            break;
    }

    // Everything we accept rides on the transport's section, so it must be bundled with it.
    const std::vector<std::string>* group = nullptr;
    for (const auto& g : offer.bundle_groups) {
        if (std::find(g.begin(), g.end(), t.mid) != g.end()) group = &g;
    }
    const std::size_t data = first_data_section(offer);
    auto accepted = [&](std::size_t i) {
        const SdpMedia& om = offer.media[i];
        // A "bundle-only" section comes with port 0 and is still offered (RFC 8843 6).
        if ((om.port == 0 && !om.bundle_only) || (i != data && media_answer_of(params.media, i) == nullptr)) {
            return false;
        }
        if (i == transport) return true;
        return group != nullptr && !om.mid.empty() && std::find(group->begin(), group->end(), om.mid) != group->end();
    };

    SessionDescription a;
    a.origin.session_id = params.session_id;
    if (a.origin.session_id.empty()) {
        std::uint8_t bytes[7];
        base::random_bytes(bytes);
        const std::uint64_t id = boost::endian::load_big_u56(bytes);
        a.origin.session_id = std::to_string(id | 1);  // never zero, at most 2^56: inside the 63 bits of RFC 3264
    }
    a.origin.session_version = "2";
    if (group != nullptr) {
        std::string mids;
        for (std::size_t i = 0; i < offer.media.size(); ++i)
            if (accepted(i)) mids += " " + offer.media[i].mid;
        a.attributes.push_back({"group", "BUNDLE" + mids});
        std::vector<std::string> bundled;
        for (std::size_t i = 0; i < offer.media.size(); ++i)
            if (accepted(i)) bundled.push_back(offer.media[i].mid);
        a.bundle_groups.push_back(std::move(bundled));
    }
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const SdpMedia& om = offer.media[i];
        SdpMedia m;
        m.kind = om.kind;
        m.protocol = om.protocol;
        m.formats = om.formats;
        m.connection = "IN IP4 0.0.0.0";
        if (!accepted(i)) {
            // Refused (RFC 3264 6): port zero, the formats of the offer, the mid so the browser can match it.
            m.port = 0;
            if (!om.mid.empty()) m.attributes.push_back({"mid", om.mid});
            m.attributes.push_back({"inactive", std::nullopt});
            a.media.push_back(std::move(m));
            continue;
        }
        m.port = 9;
        m.attributes.push_back({"ice-ufrag", params.ice_ufrag});
        m.attributes.push_back({"ice-pwd", params.ice_pwd});
        m.attributes.push_back({"ice-options", "trickle"});
        m.attributes.push_back({"fingerprint", params.fingerprint.algorithm + " " + params.fingerprint.value});
        m.attributes.push_back({"setup", std::string(sdp_setup_name(ours))});
        m.attributes.push_back({"mid", om.mid});
        if (i == data) {
            m.formats = {"webrtc-datachannel"};
            m.attributes.push_back({"sctp-port", std::to_string(params.sctp_port)});
            m.attributes.push_back({"max-message-size", std::to_string(params.max_message_size)});
            m.sctp_port = params.sctp_port;
            m.max_message_size = params.max_message_size;
        } else {
            add_media_attributes(m, *media_answer_of(params.media, i));
        }
        if (i == transport) {
            for (const auto& c : params.candidates) {
                std::string_view v = c;
                if (v.starts_with("a=")) v.remove_prefix(2);
                if (v.starts_with("candidate:")) v.remove_prefix(10);
                m.attributes.push_back({"candidate", std::string(v)});
                m.candidates.push_back("candidate:" + std::string(v));
            }
            if (params.end_of_candidates) m.attributes.push_back({"end-of-candidates", std::nullopt});
            m.end_of_candidates = params.end_of_candidates;
        }
        // Fill the extracted fields too, so the answer reads as a parsed one would.
        m.mid = om.mid;
        m.ice_ufrag = params.ice_ufrag;
        m.ice_pwd = params.ice_pwd;
        m.ice_options = {"trickle"};
        m.fingerprints = {params.fingerprint};
        m.setup = ours;
        a.media.push_back(std::move(m));
    }
    return a;
}

}  // namespace quill::rtc
