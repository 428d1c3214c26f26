#pragma once
// The local settings page's server: its route table behind the page guard, bound on 127.0.0.1 at the page port.
//
// The main run calls start_local_page once, after the shared record exists (its page key made) and, in a test
// copy, after TEST_COPY is set, since the port, the source check and the answers' address come from it. It gives:
//   - state:    the shared record; every route holds a counted reference to it;
//   - services: what the page calls in other modules (the program door's restart and port, the software video
//               switch, the test viewer's address set and drop report); the routes share one copy;
//   - stop:     a signal that the page keeps a handle on; firing it (at the end of the run, before the runtime
//               stops) stops the server gracefully.

#include "base/async/close_signal.hpp"
#include "base/error.hpp"
#include "base/http/router.hpp"
#include "page/page_services.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quill::state {
struct PublicState;
}

namespace quill::page {

// The page's routes in their fixed order, every one and the fallback behind page_guard, bodies limited to the
// router's default and refused when they are not UTF-8.
base::http::Router build_page_router(std::shared_ptr<state::PublicState> state, PageServices services);

// Builds the router and binds 127.0.0.1 on the page port. On a failed bind it prints "Quillrest could not open its
// local page (...). Another copy may already be running." on standard error and gives the error, which ends the
// main run. Once bound it returns at once; the page is served on a task of the calling executor's runtime until
// `stop` fires.
boost::asio::awaitable<base::Result<void>> start_local_page(std::shared_ptr<state::PublicState> state,
                                                            PageServices services, base::async::CloseSignal stop);

}  // namespace quill::page
