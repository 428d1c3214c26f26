#pragma once
// What every request to the local page shares: the reading of form fields, the Host and Origin checks, and the
// replies all routes give (the refusal, the redirect, a page, a message page). The page key is compared with
// base::constant_time_equal.

#include "base/http/message.hpp"
#include "page/form_field.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quill::page {

// Whether a Host value names this page: 127.0.0.1 or localhost (letters in any case) with the page port.
bool check_host_header(std::string_view host);

// Whether a request that can change state may go on, by its Origin and Sec-Fetch-Site (none: absent).
bool check_request_origin(std::optional<std::string_view> origin, std::optional<std::string_view> fetch_site);

// 403 "Open this page at " and the page's address, as plain text that is never stored.
base::http::Response forbidden_reply();
// 303 to "/".
base::http::Response redirect_to_page();
// 200 with a whole HTML page.
base::http::Response page_reply(std::string html);

}  // namespace quill::page
