#pragma once
// The website's HTTP reply, read whole until the website closed the connection, taken apart in memory.

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quill::webclient {

struct HttpReply {
    std::uint16_t status = 0;  // 0 when the status line carries no number; callers judge it
    std::string body;          // bytes from a GET; text from a POST (ill-formed UTF-8 replaced by U+FFFD)
};

// Largest body a chunked reply may decode to.
inline constexpr std::size_t CHUNKED_BODY_LIMIT = 40 * 1024 * 1024;

// "response was incomplete" and "response is too large".
base::Error incomplete_response_error();
base::Error response_too_large_error();

// Status and body of a raw reply: the head must end in a blank line and be UTF-8; the body is framed by
// Transfer-Encoding: chunked, else by Content-Length, else it is everything after the head.
base::Result<HttpReply> parse_http_reply(std::string_view reply);

}  // namespace quill::webclient
