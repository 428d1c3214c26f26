#pragma once
// The door's guard, run before every request for one of its paths: the client must be on this computer, a web
// origin or Host header must name this computer (so a page on a rebinding name or another site is refused before
// the token is looked at), and the bearer token must match. It answers CORS preflights and adds CORS headers for
// pages served from this computer.

#include "base/http/router.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quill::door {

struct DoorContext;

// "127.0.0.1", "::1" in brackets, or "localhost" in any case, with or without a port.
bool is_loopback_host(std::string_view host);
// http:// or https:// (lower case) followed by a loopback host, with or without a port or path.
bool is_loopback_origin(std::string_view origin);
void add_cors_headers(base::http::Response& response, const std::optional<std::string>& origin);
base::http::Response cors_preflight(const std::optional<std::string>& origin);

// The guard for the door's router, over the token of `context`.
base::http::Guard door_guard(std::shared_ptr<const DoorContext> context);

// The bearer candidate of an authorization value: "Bearer " or "bearer " and the rest, trimmed; else nothing.
std::optional<std::string_view> bearer_candidate(std::string_view authorization);

}  // namespace quill::door
