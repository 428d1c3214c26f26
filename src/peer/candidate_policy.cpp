#include "peer/candidate_policy.hpp"

#include "base/unicode.hpp"
#include "base/utf.hpp"

namespace quill::peer {

std::vector<std::string_view> candidate_tokens(std::string_view line) {
    std::string_view text = base::trim(line);
    while (text.starts_with("a=")) text.remove_prefix(2);
    std::vector<std::string_view> tokens;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        const auto step = base::utf8_decode(text, pos);
        const bool space = step.valid && base::is_white_space(step.scalar);
        if (space && start != std::string_view::npos) {
            tokens.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = pos;
        }
        pos += step.length;
    }
    if (start != std::string_view::npos) tokens.push_back(text.substr(start));
    return tokens;
}

namespace {

std::optional<std::size_t> typ_index(const std::vector<std::string_view>& tokens) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] == "typ") return i;
    }
    return std::nullopt;
}

}  // namespace

std::string candidate_type(std::string_view line) {
    const auto tokens = candidate_tokens(line);
    const auto typ = typ_index(tokens);
    if (!typ || *typ + 1 >= tokens.size()) return {};
    return std::string(tokens[*typ + 1]);
}

bool candidate_allowed(state::MappingMode mapping_mode, std::string_view line, bool relay_allowed) {
    const auto tokens = candidate_tokens(line);
    if (tokens.size() >= 5) {
        const std::string_view address = tokens[4];
        if (address.ends_with(".local") || address == "::1" || address.starts_with("127.") ||
            address.starts_with("fe80:") || address == "0.0.0.0") {
            return false;
        }
    }
    const auto typ = typ_index(tokens);
    const std::string_view type = (typ && *typ + 1 < tokens.size()) ? tokens[*typ + 1] : std::string_view{};
    if (type == "host") return true;
    if (type == "srflx") return mapping_mode != state::MappingMode::test_only;
    if (type == "relay") return relay_allowed && mapping_mode != state::MappingMode::test_only;
    return false;
}

std::string strip_relay_candidates(std::string_view sdp) {
    std::string out;
    out.reserve(sdp.size());
    while (!sdp.empty()) {
        const auto end = sdp.find('\n');
        const std::string_view line = end == std::string_view::npos ? sdp : sdp.substr(0, end + 1);
        sdp.remove_prefix(line.size());
        const bool relay = base::trim(line).starts_with("a=candidate:") && candidate_type(line) == "relay";
        if (!relay) out.append(line);
    }
    return out;
}

std::optional<boost::asio::ip::address> candidate_address(std::string_view line) {
    if (line.find(".local") != std::string_view::npos) return std::nullopt;
    const auto tokens = candidate_tokens(line);
    const auto typ = typ_index(tokens);
    if (!typ || *typ < 2) return std::nullopt;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(tokens[*typ - 2]), ec);
    if (ec) return std::nullopt;
    return address;
}

bool is_local_candidate(std::string_view line, const LocalAddressSet* local) {
    const auto address = candidate_address(line);
    if (!address) return false;
    if (address->is_loopback()) return true;
    if (local == nullptr) return false;
    return local->contains(*address);
}

}  // namespace quill::peer
