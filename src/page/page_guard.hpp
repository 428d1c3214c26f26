#pragma once
// The guard around every route of the local page: only this computer's own browser tab gets through, and every
// answer it lets out carries the page's security headers.

#include "base/http/router.hpp"
#include "page/page_services.hpp"

#include <boost/asio/awaitable.hpp>

namespace quill::page {

// Refuses with forbidden_reply() a request whose Host does not name the page, whose source (in a test copy) is
// not this computer by the services' address test, or, for a method other than GET and HEAD, whose Origin and
// Sec-Fetch-Site do not pass; otherwise runs the rest of the chain and sets the security headers on its answer.
boost::asio::awaitable<base::http::Response> page_guard(ServicesPtr services, base::http::Request& request,
                                                        const base::http::Next& next);

}  // namespace quill::page
