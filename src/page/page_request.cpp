#include "page/page_request.hpp"

#include "state/page_url.hpp"
#include "state/test_copy.hpp"

#include "base/text.hpp"

#include <string>

namespace quill::page {

bool check_host_header(std::string_view host) {
    host = base::ascii_trimmed(host);
    const std::string port = std::to_string(state::current_test_copy().page_port);
    return base::equals_ignoring_ascii_case(host, "127.0.0.1:" + port) ||
           base::equals_ignoring_ascii_case(host, "localhost:" + port);
}

bool check_request_origin(std::optional<std::string_view> origin, std::optional<std::string_view> fetch_site) {
    if (origin) origin = base::ascii_trimmed(*origin);
    if (fetch_site) fetch_site = base::ascii_trimmed(*fetch_site);
    if (origin && origin->empty()) origin.reset();
    if (fetch_site && fetch_site->empty()) fetch_site.reset();

    const bool site_none_or_same = !fetch_site || *fetch_site == "none" || *fetch_site == "same-origin";
    if (!origin) return site_none_or_same;
    if (*origin == "null") return fetch_site && *fetch_site == "same-origin";
    if (origin->starts_with("http://") && check_host_header(origin->substr(7))) return site_none_or_same;
    return false;
}

base::http::Response forbidden_reply() {
    auto response =
        base::http::Response::with_body(403, "text/plain; charset=utf-8", "Open this page at " + state::page_url());
    response.headers.set("cache-control", "no-store");
    return response;
}

base::http::Response redirect_to_page() {
    auto response = base::http::Response::empty(303);
    response.headers.set("location", "/");
    return response;
}

base::http::Response page_reply(std::string html) {
    return base::http::Response::with_body(200, "text/html; charset=utf-8", std::move(html));
}

}  // namespace quill::page
