#include "ice/candidate/candidate_line.hpp"

#include "base/unicode.hpp"
#include "base/utf.hpp"
#include "ice/util/parse_int.hpp"

#include <fmt/format.h>

namespace kestrune {

std::vector<std::string_view> split_candidate_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const auto step = quill::base::utf8_decode(line, pos);
        const bool space = step.valid && quill::base::is_white_space(step.scalar);
        if (space && start != std::string_view::npos) {
            fields.push_back(line.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = pos;
        }
        pos += step.length;
    }
    if (start != std::string_view::npos) fields.push_back(line.substr(start));
    return fields;
}

Result<std::shared_ptr<Candidate>> ice_unmarshal_candidate(std::string_view line) {
    const auto fields = split_candidate_fields(line);
    if (fields.size() < 8) return IceError::other(fmt::format("ErrAttributeTooShortIceCandidate ({})", fields.size()));

    const std::string_view foundation = fields[0];
    auto component = parse_decimal<std::uint16_t>(fields[1]);
    if (!component) return component.error();
    const std::string_view network = fields[2];
    auto priority = parse_decimal<std::uint32_t>(fields[3]);
    if (!priority) return priority.error();
    const std::string_view address = fields[4];
    auto port = parse_decimal<std::uint16_t>(fields[5]);
    if (!port) return port.error();
    // fields[6] reads "typ" in a well-formed line; it is not examined.
    const std::string_view type_word = fields[7];

    std::string rel_addr;
    std::uint16_t rel_port = 0;
    TcpType tcp_type = TcpType::Unspecified;
    // Only the ninth field decides what follows, so a line with both extensions keeps the first one.
    if (fields.size() > 8) {
        if (fields[8] == "raddr") {
            if (fields.size() < 12) return IceError::other("ErrParseRelatedAddr: incorrect length");
            rel_addr = std::string(fields[9]);
            auto rp = parse_decimal<std::uint16_t>(fields[11]);
            if (!rp) return rp.error();
            rel_port = *rp;
        } else if (fields[8] == "tcptype") {
            if (fields.size() < 10) return IceError::other("ErrParseType: incorrect length");
            tcp_type = tcp_type_from_text(fields[9]);
        }
    }

    CandidateParams params;
    params.network = std::string(network);
    params.address = std::string(address);
    params.port = *port;
    params.component = *component;
    params.priority = *priority;
    params.foundation = std::string(foundation);
    if (type_word == "host") {
        params.tcp_type = tcp_type;
        return new_candidate_host(std::move(params));
    }
    params.rel_addr = std::move(rel_addr);
    params.rel_port = rel_port;
    if (type_word == "srflx") return new_candidate_server_reflexive(std::move(params));
    if (type_word == "prflx") return new_candidate_peer_reflexive(std::move(params));
    if (type_word == "relay") return new_candidate_relay(std::move(params));
    return IceError::other(fmt::format("ErrUnknownCandidateType ({})", type_word));
}

}  // namespace kestrune
