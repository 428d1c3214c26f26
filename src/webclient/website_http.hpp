#pragma once
// The website's HTTP API as this program uses it: one request per TCP connection with "Connection: close", the
// whole reply read until the website closes the connection, then taken apart in memory.

#include "base/error.hpp"
#include "webclient/http_reply.hpp"
#include "webclient/time_limits.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>

namespace quill::webclient {

// Largest raw reply to a POST.
inline constexpr std::size_t POST_REPLY_LIMIT = 1048576;

// GET `path` from the site; a raw reply of more than `cap` bytes fails with "response is too large". The body
// comes as bytes.
boost::asio::awaitable<base::Result<HttpReply>> website_http_get(std::string site, std::string path,
                                                                 std::size_t cap, TimeLimits limits = {});

// POST the JSON text `body` to `path` on the site; the reply may be up to POST_REPLY_LIMIT bytes, and its body
// comes as text with ill-formed UTF-8 replaced.
boost::asio::awaitable<base::Result<HttpReply>> website_post_json(std::string site, std::string path,
                                                                  std::string body, TimeLimits limits = {});

}  // namespace quill::webclient
