#include "site/ice_servers.hpp"

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf.hpp"

#include <nlohmann/json.hpp>

namespace quill::site {

namespace {

constexpr std::size_t MAX_SERVERS = 4;
constexpr std::size_t MAX_URLS = 4;
constexpr std::size_t MAX_URL_BYTES = 200;
constexpr std::size_t MAX_USERNAME_BYTES = 128;
constexpr std::size_t MAX_CREDENTIAL_BYTES = 256;

bool has_white_space(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const base::Utf8Step step = base::utf8_decode(text, pos);
        if (step.valid && base::is_white_space(step.scalar)) return true;
        pos += step.length;
    }
    return false;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && base::equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::optional<std::string> accept_url(std::string_view candidate) {
    const std::string_view url = base::trim(candidate);
    if (url.size() > MAX_URL_BYTES || has_white_space(url)) return std::nullopt;
    if (!starts_with_ascii_ci(url, "turn:") && !starts_with_ascii_ci(url, "turns:")) return std::nullopt;
    return std::string(url);
}

std::vector<std::string> url_candidates(const nlohmann::json& entry) {
    std::vector<std::string> out;
    const auto urls = entry.find("urls");
    if (urls == entry.end()) return out;
    if (urls->is_string()) {
        out.push_back(urls->get<std::string>());
    } else if (urls->is_array()) {
        for (const auto& element : *urls)
            if (element.is_string()) out.push_back(element.get<std::string>());
    }
    return out;
}

std::optional<state::IceServer> accept_server(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    std::string username;
    if (auto u = entry.find("username"); u != entry.end() && u->is_string()) username = u->get<std::string>();
    username = std::string(base::trim(username));
    if (username.empty() || username.size() > MAX_USERNAME_BYTES) return std::nullopt;
    const auto credential = entry.find("credential");
    if (credential == entry.end() || !credential->is_string()) return std::nullopt;
    std::string secret = credential->get<std::string>();
    if (secret.empty() || secret.size() > MAX_CREDENTIAL_BYTES) return std::nullopt;
    if (has_line_break(username) || has_line_break(secret)) return std::nullopt;

    state::IceServer server;
    for (const std::string& candidate : url_candidates(entry)) {
        if (server.urls.size() == MAX_URLS) break;
        if (auto url = accept_url(candidate)) server.urls.push_back(std::move(*url));
    }
    if (server.urls.empty()) return std::nullopt;
    server.username = std::move(username);
    server.credential = std::move(secret);
    return server;
}

}  // namespace

std::vector<state::IceServer> parse_ice_servers(const nlohmann::json* value) {
    std::vector<state::IceServer> servers;
    if (value == nullptr || !value->is_array()) return servers;
    const std::size_t looked_at = std::min(value->size(), MAX_SERVERS);
    for (std::size_t i = 0; i < looked_at; ++i)
        if (auto server = accept_server((*value)[i])) servers.push_back(std::move(*server));
    return servers;
}

std::vector<std::string> default_ice_servers() { return {"stun:stun.l.google.com:19302"}; }

std::size_t relay_url_count(const std::vector<state::IceServer>& servers) {
    std::size_t count = 0;
    for (const auto& server : servers) count += server.urls.size();
    return count;
}

std::string relay_line(bool relay, const std::vector<state::IceServer>& servers) {
    if (!relay) return "Quillrest: relay is turned off on this computer.";
    if (servers.empty()) return "Quillrest: the website did not offer a relay.";
    return "Quillrest: the website offered " + std::to_string(relay_url_count(servers)) + " relay address(es).";
}

}  // namespace quill::site
