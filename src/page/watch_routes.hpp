#pragma once
// A test copy's watch routes: /watch/boot trades a one-time boot token for the watch cookie and sends the browser
// on to /watch, the test-viewer page, whose WebSocket /watch/signal reaches the test viewer's signalling and whose
// report goes to /watch/report, where the test reads it back. Every refusal is a bare status with an empty body:
// 404 outside a test copy, 403 for a failed check.

#include "base/http/message.hpp"
#include "base/named_lock.hpp"
#include "state/test_copy.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quill::page {

// The last report posted to /watch/report, under the lock "report".
inline base::NamedLock<std::string> WATCH_REPORT{"report", std::string()};

// The largest report kept.
inline constexpr std::size_t WATCH_REPORT_LIMIT = 32'000;

// The fixed test-viewer page served at /watch.
extern const std::string_view WATCH_PAGE;

// The watch token a request presents: the cookie qr_watch, else the header "x-quillrest-watch"; empty when none.
std::string presented_credential(const base::http::Headers& headers);

// Whether a Host (or the part of an Origin after "http://") names the page at `port`.
bool watch_host_check(std::string_view text, std::uint16_t port);

// Nothing when the request may go on; otherwise its reply (404 outside a test copy, 403). `copy` is how this copy
// runs, as the page was handed it: whether it is a test copy, and its page port.
std::optional<base::http::Response> watch_request_check(const state::TestCopy& copy, const base::http::Headers& headers,
                                                        std::string_view credential);

// The parameter's ASCII letters and digits, at most 24, or the default when none are left.
std::string query_value(const std::map<std::string, std::string>& query, const std::string& name,
                        const std::string& fallback);

// Where /watch/boot sends the browser: "/watch?phase=..&seconds=..&loss=.." and, for a level of 0 to 3, "&level=".
std::string watch_address(const std::map<std::string, std::string>& query);

// GET /watch/boot with its raw query.
base::http::Response watch_boot(const state::TestCopy& copy, std::string_view raw_query,
                                const base::http::Headers& headers);
// GET /watch.
base::http::Response watch_page(const state::TestCopy& copy, const base::http::Headers& headers);
// GET /watch/report.
base::http::Response watch_report_get(const state::TestCopy& copy, const base::http::Headers& headers);
// POST /watch/report with the whole body.
base::http::Response watch_report_post(const state::TestCopy& copy, const base::http::Headers& headers,
                                       const std::string& body);

}  // namespace quill::page
