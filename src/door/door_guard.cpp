#include "door/door_guard.hpp"

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "door/door_reply.hpp"
#include "door/program_door.hpp"

#include <nlohmann/json.hpp>

namespace quill::door {

namespace http = base::http;
using boost::asio::awaitable;

namespace {

bool equals_ascii_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

std::optional<std::string> header_text(const http::Request& request, std::string_view name) {
    const std::string* value = request.headers.find(name);
    if (value == nullptr || !http::is_header_text(*value)) return std::nullopt;
    return *value;
}

Response refusal(unsigned status) { return json_reply(status, nlohmann::json{{"ok", false}}); }

}  // namespace

bool is_loopback_host(std::string_view host) {
    host = base::trim(host);
    if (host.empty()) return false;
    std::string_view name;
    if (host.front() == '[') {
        host.remove_prefix(1);
        name = host.substr(0, host.find(']'));
    } else {
        name = host.substr(0, host.find(':'));
    }
    return name == "::1" || name == "127.0.0.1" || equals_ascii_lower(name, "localhost");
}

bool is_loopback_origin(std::string_view origin) {
    origin = base::trim(origin);
    std::string_view rest;
    if (origin.starts_with("http://")) {
        rest = origin.substr(7);
    } else if (origin.starts_with("https://")) {
        rest = origin.substr(8);
    } else {
        return false;
    }
    return is_loopback_host(rest.substr(0, rest.find('/')));
}

void add_cors_headers(Response& response, const std::optional<std::string>& origin) {
    if (!origin || !is_loopback_origin(*origin) || !http::is_valid_header_value(*origin)) return;
    response.headers.set("access-control-allow-origin", *origin);
    response.headers.set("vary", "Origin");
}

Response cors_preflight(const std::optional<std::string>& origin) {
    Response response = Response::empty(204);
    if (!origin) return response;
    add_cors_headers(response, origin);
    response.headers.set("access-control-allow-headers", "authorization, content-type");
    response.headers.set("access-control-allow-methods", "GET, POST, OPTIONS");
    return response;
}

std::optional<std::string_view> bearer_candidate(std::string_view authorization) {
    authorization = base::trim(authorization);
    if (authorization.size() < 7) return std::nullopt;
    if (!authorization.starts_with("Bearer ") && !authorization.starts_with("bearer ")) return std::nullopt;
    return base::trim(authorization.substr(7));
}

http::Guard door_guard(std::shared_ptr<const DoorContext> context) {
    return [context](http::Request& request, const http::Next& next) -> awaitable<Response> {
        if (!request.source || !http::is_loopback_address(*request.source)) co_return refusal(403);
        const std::optional<std::string> origin = header_text(request, "origin");
        if (origin && !is_loopback_origin(*origin)) co_return refusal(403);
        const std::optional<std::string> host = header_text(request, "host");
        if (host && !is_loopback_host(*host)) co_return refusal(403);
        if (request.method == "OPTIONS") co_return cors_preflight(origin);

        const std::string authorization = header_text(request, "authorization").value_or(std::string());
        const auto candidate = bearer_candidate(authorization);
        // An empty stored token matches nothing.
        if (!candidate || context->token.empty() || !base::constant_time_equal(*candidate, context->token)) {
            Response refused = refusal(401);
            add_cors_headers(refused, origin);
            co_return refused;
        }
        Response answer = co_await next(request);
        add_cors_headers(answer, origin);
        co_return answer;
    };
}

}  // namespace quill::door
