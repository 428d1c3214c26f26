#include "page/page_guard.hpp"

#include "base/output.hpp"
#include "page/page_request.hpp"
#include "state/test_copy.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace quill::page {
namespace {

namespace http = base::http;

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> SECURITY_HEADERS{{
    {"cache-control", "no-store"},
    {"x-frame-options", "DENY"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "same-origin"},
    {"content-security-policy", "frame-ancestors 'none'; form-action 'self'; base-uri 'none'; object-src 'none'"},
}};

// The first value of a header as text, or none when it is absent or holds a byte outside tab and visible ASCII.
std::optional<std::string_view> request_header_text(const http::Request& request, std::string_view name) {
    const std::string* value = request.headers.find(name);
    if (value == nullptr || !http::is_header_text(*value)) return std::nullopt;
    return std::string_view(*value);
}

bool host_passes(const http::Request& request) {
    auto host = request_header_text(request, "host");
    return host && check_host_header(*host);
}

// Only a test copy looks at the source: it may serve on an address other programs can reach.
bool source_passes(const PageServices& services, const http::Request& request) {
    if (!services.copy.test_copy) return true;
    if (!request.source) {
        base::err_line("Quillrest test viewer: dropped a connection with no source address");
        return false;
    }
    return page_source_allowed(services, *request.source);
}

bool origin_passes(const http::Request& request) {
    if (request.method == "GET" || request.method == "HEAD") return true;
    return check_request_origin(request_header_text(request, "origin"), request_header_text(request, "sec-fetch-site"));
}

}  // namespace

boost::asio::awaitable<http::Response> page_guard(ServicesPtr services, http::Request& request,
                                                  const http::Next& next) {
    if (!host_passes(request) || !source_passes(*services, request) || !origin_passes(request))
        co_return forbidden_reply();
    http::Response response = co_await next(request);
    for (const auto& [name, value] : SECURITY_HEADERS) response.headers.set(std::string(name), std::string(value));
    co_return response;
}

}  // namespace quill::page
