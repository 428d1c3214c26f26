#include "ice/url/ice_url.hpp"

#include "base/unicode.hpp"
#include "ice/url/authority_url.hpp"

#include <fmt/format.h>

namespace kestrune {
namespace {

SchemeType scheme_from_text(std::string_view s) {
    if (s == "stun") return SchemeType::Stun;
    if (s == "stuns") return SchemeType::Stuns;
    if (s == "turn") return SchemeType::Turn;
    if (s == "turns") return SchemeType::Turns;
    return SchemeType::Unknown;
}

}  // namespace

std::string_view scheme_type_name(SchemeType s) {
    switch (s) {
        case SchemeType::Stun: return "stun";
        case SchemeType::Stuns: return "stuns";
        case SchemeType::Turn: return "turn";
        case SchemeType::Turns: return "turns";
        case SchemeType::Unknown: break;
    }
    return "unknown";
}

std::string_view proto_type_name(ProtoType p) {
    switch (p) {
        case ProtoType::Udp: return "udp";
        case ProtoType::Tcp: return "tcp";
        case ProtoType::Unknown: break;
    }
    return "unknown";
}

ProtoType proto_type_from_text(std::string_view text) {
    if (text == "udp") return ProtoType::Udp;
    if (text == "tcp") return ProtoType::Tcp;
    return ProtoType::Unknown;
}

std::string IceUrl::to_string() const {
    const bool bracketed = host.find("::") != std::string::npos;
    const std::string host_text = bracketed ? fmt::format("[{}]", host) : host;
    if (scheme == SchemeType::Turn || scheme == SchemeType::Turns)
        return fmt::format("{}:{}:{}?transport={}", scheme_type_name(scheme), host_text, port, proto_type_name(proto));
    return fmt::format("{}:{}:{}", scheme_type_name(scheme), host_text, port);
}

Result<IceUrl> ice_url_parse(std::string_view text) {
    if (text.find("//") != std::string_view::npos) return IceErrorKind::ErrInvalidUrl;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return IceErrorKind::ErrSchemeType;

    // The URL parser finds a host only behind "//", which these URLs leave out.
    std::string with_authority(text.substr(0, colon));
    with_authority += "://";
    with_authority += text.substr(colon + 1);
    auto parsed = parse_authority_url(with_authority);
    if (!parsed) return IceError(IceErrorKind::ParseUrl, WrappedError{parsed.error().text, parsed.error().text});

    IceUrl url;
    url.scheme = scheme_from_text(parsed->scheme);
    if (!parsed->host || parsed->host->empty()) return IceErrorKind::ErrHost;

    std::string_view host = quill::base::trim(*parsed->host);
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    url.host = std::string(host);

    const bool secure = url.scheme == SchemeType::Stuns || url.scheme == SchemeType::Turns;
    url.port = parsed->port ? *parsed->port : static_cast<std::uint16_t>(secure ? 5349 : 3478);

    const auto pairs = parse_form_urlencoded(parsed->query.value_or(""));
    switch (url.scheme) {
        case SchemeType::Stun:
        case SchemeType::Stuns:
            if (!pairs.empty()) return IceErrorKind::ErrStunQuery;
            url.proto = url.scheme == SchemeType::Stun ? ProtoType::Udp : ProtoType::Tcp;
            break;
        case SchemeType::Turn:
        case SchemeType::Turns:
            if (pairs.size() > 1) return IceErrorKind::ErrInvalidQuery;
            if (pairs.size() == 1) {
                if (pairs[0].first != "transport") return IceErrorKind::ErrInvalidQuery;
                url.proto = proto_type_from_text(pairs[0].second);
                if (url.proto == ProtoType::Unknown) return IceErrorKind::ErrProtoType;
            } else {
                url.proto = url.scheme == SchemeType::Turn ? ProtoType::Udp : ProtoType::Tcp;
            }
            break;
        case SchemeType::Unknown: return IceErrorKind::ErrSchemeType;
    }
    return url;
}

}  // namespace kestrune
