#include "base/output.hpp"
#include "base/text.hpp"
#include "page/message_pages.hpp"
#include "page/page_request.hpp"
#include "page/page_routes.hpp"
#include "router/router_port.hpp"
#include "state/public_state.hpp"
#include "state/sealed_file.hpp"

namespace quill::page {

namespace http = base::http;

boost::asio::awaitable<http::Response> page_upnp(StatePtr state, std::string body) {
    if (!base::constant_time_equal(form_field(body, "k"), state->page_key)) co_return forbidden_reply();

    bool upnp = false;
    {
        auto saved = state::lock_saved(*state);
        saved->upnp = !saved->upnp;
        if (!state::save_sign_in_state(*saved)) {
            saved->upnp = !saved->upnp;
            co_return page_reply(std::string(WEBSITE_DID_NOT_ANSWER_PAGE));
        }
        upnp = saved->upnp;
        base::out_line(upnp ? "A router port will be opened while someone is connected."
                            : "A router port will not be opened.");
    }

    // The change takes effect now, not at the next viewer or the end of the session.
    if (upnp) {
        if (state->active_sessions.load() > 0) {
            // GCC 12: named before the co_await, not built inside it
            auto opening = router::open_router_port(state);
            co_await std::move(opening);
        }
    } else {
        // GCC 12: named before the co_await, not built inside it
        auto closing = router::close_router_port(state);
        co_await std::move(closing);
    }
    co_return redirect_to_page();
}

}  // namespace quill::page
