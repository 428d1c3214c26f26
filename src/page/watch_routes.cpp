#include "page/watch_routes.hpp"

#include "base/http/query.hpp"
#include "base/text.hpp"
#include "state/public_state.hpp"
#include "state/test_copy.hpp"
#include "state/watch_values.hpp"

#include <cstddef>

namespace quill::page {

namespace http = base::http;

namespace {

// The first value of a header when it is header text (tab and visible ASCII only).
std::optional<std::string_view> header_text(const http::Headers& headers, std::string_view name) {
    const std::string* value = headers.find(name);
    if (value == nullptr || !http::is_header_text(*value)) return std::nullopt;
    return std::string_view(*value);
}

// Compares over the whole token, never stopping early; a credential of another length never matches.
bool credential_matches(std::string_view credential, std::string_view token) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const unsigned char given = i < credential.size() ? static_cast<unsigned char>(credential[i]) : 0;
        diff |= static_cast<unsigned char>(given ^ static_cast<unsigned char>(token[i]));
    }
    return diff == 0 && credential.size() == token.size();
}

// "level": an unsigned decimal of at most 255 (an optional "+", then digits) that is 0 to 3.
std::optional<unsigned> fixed_level(const std::string& text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    if (value > 3) return std::nullopt;
    return value;
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

std::string presented_credential(const http::Headers& headers) {
    const std::string* cookie = headers.find("cookie");
    if (cookie != nullptr && http::is_header_text(*cookie)) {
        std::string_view rest = *cookie;
        for (;;) {
            const auto semicolon = rest.find(';');
            const std::string_view piece = base::ascii_trimmed(rest.substr(0, semicolon));
            const auto equals = piece.find('=');
            const std::string_view name = piece.substr(0, equals);
            const std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
            if (name == "qr_watch") {
                const std::string_view trimmed = base::ascii_trimmed(value);
                if (!trimmed.empty()) return std::string(trimmed);
                break;  // an empty qr_watch ends the search of the cookies
            }
            if (semicolon == std::string_view::npos) break;
            rest.remove_prefix(semicolon + 1);
        }
    }
    if (auto header = header_text(headers, "x-quillrest-watch")) return std::string(*header);
    return {};
}

bool watch_host_check(std::string_view text, std::uint16_t port) {
    text = base::ascii_trimmed(text);
    const std::string suffix = ":" + std::to_string(port);
    return base::equals_ignoring_ascii_case(text, "127.0.0.1" + suffix) ||
           base::equals_ignoring_ascii_case(text, "localhost" + suffix);
}

std::optional<http::Response> watch_request_check(const state::TestCopy& copy, const http::Headers& headers,
                                                  std::string_view credential) {
    if (!copy.test_copy) return http::Response::empty(404);
    const std::uint16_t port = copy.page_port;
    auto host = header_text(headers, "host");
    const bool host_ok = host && watch_host_check(*host, port);

    std::optional<std::string_view> origin = header_text(headers, "origin");
    if (origin) {
        origin = base::ascii_trimmed(*origin);
        if (origin->empty()) origin.reset();
    }
    bool ok = host_ok;
    if (origin) ok = ok && origin->starts_with("http://") && watch_host_check(origin->substr(7), port);

    const std::string* token = state::WATCH_TOKEN.get();
    ok = ok && token != nullptr && token->size() >= 64 && credential_matches(credential, *token);
    if (!ok) return http::Response::empty(403);
    return std::nullopt;
}

std::string query_value(const std::map<std::string, std::string>& query, const std::string& name,
                        const std::string& fallback) {
    const auto found = query.find(name);
    const std::string& value = found == query.end() ? fallback : found->second;
    std::string kept;
    for (char c : value) {
        if (kept.size() == 24) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept += c;
    }
    return kept.empty() ? fallback : kept;
}

std::string watch_address(const std::map<std::string, std::string>& query) {
    const std::string phase = query_value(query, "phase", "hardware");
    const std::string seconds = query_value(query, "seconds", "60");
    const auto loss_value = query.find("loss");
    const std::string loss = loss_value != query.end() && loss_value->second == "1" ? "1" : "0";
    std::string address = "/watch?phase=" + phase + "&seconds=" + seconds + "&loss=" + loss;
    if (const auto level = query.find("level"); level != query.end()) {
        if (auto n = fixed_level(level->second)) address += "&level=" + std::to_string(*n);
    }
    return address;
}

http::Response watch_boot(const state::TestCopy& copy, std::string_view raw_query, const http::Headers& headers) {
    // A query the reader cannot read is refused before anything else.
    auto query = http::parse_query(raw_query);
    if (!query) return http::Response::empty(400);
    if (!copy.test_copy) return http::Response::empty(404);
    const std::uint16_t port = copy.page_port;
    const std::string host(header_text(headers, "host").value_or(""));
    if (!watch_host_check(host, port)) return http::Response::empty(403);
    if (auto origin = header_text(headers, "origin")) {
        if (origin->size() < 7 || !origin->starts_with("http://") || !watch_host_check(origin->substr(7), port)) {
            return http::Response::empty(403);
        }
    }
    const std::string seconds = query_value(*query, "seconds", "60");
    // A run time the page cannot read ("30s") would never end the run: refused while the token is still good.
    if (!all_digits(seconds)) return http::Response::empty(400);

    const auto once = query->find("once");
    if (!state::take_boot_token(once == query->end() ? std::string_view() : std::string_view(once->second))) {
        return http::Response::empty(403);
    }
    const std::string* token = state::WATCH_TOKEN.get();
    if (token == nullptr) return http::Response::empty(403);

    const std::string address = watch_address(*query);
    auto response = http::Response::with_body(
        200, "text/html; charset=utf-8",
        "<!DOCTYPE html><meta charset=\"utf-8\"><script>location.replace(\"" + address + "\")</script>");
    response.headers.set("cache-control", "no-store");
    const std::string cookie = "qr_watch=" + *token + "; Path=/; HttpOnly; SameSite=Strict";
    if (http::is_valid_header_value(cookie)) response.headers.set("set-cookie", cookie);
    return response;
}

http::Response watch_page(const state::TestCopy& copy, const http::Headers& headers) {
    if (auto refused = watch_request_check(copy, headers, presented_credential(headers))) return std::move(*refused);
    return http::Response::with_body(200, "text/html; charset=utf-8", std::string(WATCH_PAGE));
}

http::Response watch_report_get(const state::TestCopy& copy, const http::Headers& headers) {
    if (auto refused = watch_request_check(copy, headers, presented_credential(headers))) return std::move(*refused);
    std::string report = *state::take(WATCH_REPORT);
    if (report.empty()) report = "{}";
    auto response = http::Response::with_body(200, "application/json", std::move(report));
    response.headers.set("cache-control", "no-store");
    return response;
}

http::Response watch_report_post(const state::TestCopy& copy, const http::Headers& headers, const std::string& body) {
    if (auto refused = watch_request_check(copy, headers, presented_credential(headers))) return std::move(*refused);
    if (body.size() > WATCH_REPORT_LIMIT) return http::Response::empty(413);
    *state::take(WATCH_REPORT) = body;
    return http::Response::empty(204);
}

}  // namespace quill::page
