#include "site/connect_loop.hpp"

#include "site/sign_in_wait.hpp"
#include "site/website_session.hpp"

#include "router/router_port.hpp"
#include "shell/banner.hpp"
#include "state/page_url.hpp"
#include "state/public_state.hpp"
#include "state/sealed_file.hpp"
#include "state/sign_in_state.hpp"
#include "webclient/website_address.hpp"
#include "webclient/website_connection.hpp"
#include "webclient/website_socket.hpp"

#include "base/output.hpp"

#include <limits>

namespace quill::site {

namespace asio = boost::asio;
using std::chrono::steady_clock;
using webclient::Family;
using webclient::WebsiteConnectError;

namespace {

struct LoopValues {
    steady_clock::duration connect_backoff = FIRST_BACKOFF;
    base::async::SessionClock::time_point start;
    bool ipv6_refused = false;
    bool ipv6_notice_shown = false;
    bool token_notice_shown = false;
};

struct Pass {
    bool session_started = false;
    bool refused = false;
    bool session_failed = false;
};

using SocketResult = webclient::ConnectResult<std::unique_ptr<webclient::WebsiteSocket>>;

SocketResult other(base::Error error) {
    return SocketResult(boost::system::in_place_error, WebsiteConnectError::other(std::move(error)));
}

asio::awaitable<SocketResult> open_socket(const std::string& site, Family family, webclient::TimeLimits limits) {
    auto url = webclient::website_socket_url(site, "/agent");
    if (!url) co_return other(url.error());
    auto address = webclient::parse_website_address(site);
    if (!address) co_return other(address.error());
    auto stream = co_await webclient::connect_website(address->host, address->port, family, limits);
    if (!stream) co_return SocketResult(boost::system::in_place_error, stream.error());
    auto tls = webclient::website_tls_config();
    if (!tls) co_return other(tls.error());
    co_return co_await webclient::website_handshake(*url, std::move(*stream), *tls, limits);
}

void report_failure(const WebsiteConnectError& failure, Family family, LoopValues& loop, Pass& pass) {
    switch (failure.kind) {
        case WebsiteConnectError::Kind::no_address:
            break;
        case WebsiteConnectError::Kind::refused:
            pass.refused = true;
            if (family == Family::ipv6) {
                loop.ipv6_refused = true;
                if (!loop.ipv6_notice_shown) {
                    base::err_line("Quillrest: the website refused the IPv6 address. Using IPv4.");
                    loop.ipv6_notice_shown = true;
                }
            } else {
                base::err_line("Quillrest: the website refused the connection. Waiting before trying again.");
            }
            break;
        case WebsiteConnectError::Kind::other:
            base::err_line("Quillrest: " + failure.error.message());
            break;
    }
}

bool token_is_empty(state::PublicState& state) { return state::lock_saved(state)->token.empty(); }

// The website keeps refusing this sign-in: after 10 minutes of it the account is dropped.
asio::awaitable<base::Result<void>> token_refused(std::shared_ptr<state::PublicState> state, steady_clock::duration elapsed) {
    {
        auto hello = state::lock_hello(*state);
        if (!hello->token_refused_since) {
            hello->token_refused_since = elapsed;
            base::err_line("Quillrest: this sign-in was not accepted. Trying again.");
            co_return base::Result<void>{};
        }
        if (elapsed - *hello->token_refused_since < TOKEN_REFUSAL_LIMIT) {
            base::err_line("Quillrest: this sign-in was not accepted. Trying again.");
            co_return base::Result<void>{};
        }
        hello->token_refused_since.reset();
    }
    auto left = state::drop_current_account(state->saved);
    if (!left) throw state::PoisonedLock(left.error());
    if (*left) co_return base::Result<void>{};
    base::err_line("This computer needs to sign in again.");
    co_return co_await sign_in_in_browser(state, true);
}

asio::awaitable<base::Result<void>> handle_outcome(std::shared_ptr<state::PublicState> state, const base::Result<void>& outcome,
                                                   LoopValues& loop, Pass& pass, steady_clock::duration elapsed) {
    if (outcome) {
        loop.token_notice_shown = false;
        auto hello = state::lock_hello(*state);
        hello->reconnect_backoff = FIRST_BACKOFF;
        hello->token_refused_since.reset();
        co_return base::Result<void>{};
    }
    pass.session_failed = true;
    const std::string text = outcome.error().message();  // a copy: a bound temporary would not live in the frame
    if (text == "token") co_return co_await token_refused(state, elapsed);
    if (text == "website") {
        if (!loop.token_notice_shown) {
            base::err_line("Quillrest: the website token was not accepted. Press New website token at " +
                           state::page_url() + ".");
            loop.token_notice_shown = true;
        }
    } else if (text == "busy") {
        base::err_line("Quillrest: the previous connection is still up. Connecting again.");
    } else {
        base::err_line("Quillrest: " + text);
    }
    co_return base::Result<void>{};
}

// After every session, whatever its end: no banner, no engaged viewers, no router port.
asio::awaitable<base::Result<void>> clean_up_after_session(std::shared_ptr<state::PublicState> state) {
    shell::reset_control_banner();
    state->active_sessions.store(0);
    co_await router::close_router_port(state);
    if (token_is_empty(*state)) co_return co_await sign_in_in_browser(state, true);
    co_return base::Result<void>{};
}

steady_clock::duration pass_wait(const Pass& pass, LoopValues& loop, state::PublicState& state) {
    if (!pass.session_started) {
        if (pass.refused) loop.connect_backoff = double_within(loop.connect_backoff, REFUSED_BACKOFF_MIN, MAX_BACKOFF);
        return loop.connect_backoff;
    }
    if (!pass.session_failed) return FIRST_BACKOFF;
    auto hello = state::lock_hello(state);
    const steady_clock::duration wait = hello->reconnect_backoff;
    hello->reconnect_backoff = double_within(wait, FIRST_BACKOFF, MAX_BACKOFF);
    return wait;
}

}  // namespace

steady_clock::duration double_within(steady_clock::duration value, steady_clock::duration lo, steady_clock::duration hi) {
    const auto max = steady_clock::duration::max();
    steady_clock::duration doubled = value > max / 2 ? max : value * 2;
    return std::clamp(doubled, lo, hi);
}

asio::awaitable<base::Result<void>> run_connect_loop(std::shared_ptr<state::PublicState> state, ConnectLoopOptions options) {
    LoopValues loop;
    loop.start = options.clock->now();
    for (;;) {
        state::Saved snapshot;
        {
            auto saved = state::lock_saved(*state);
            // A failed save keeps the change for this run only.
            if (state::refresh_reported_name(*saved)) (void)state::save_sign_in_file(state::sign_in_file_path(), *saved);
            snapshot = *saved;
        }
        Pass pass;
        for (Family family : {Family::ipv4, Family::ipv6}) {
            if (family == Family::ipv6 && loop.ipv6_refused) continue;
            auto socket = co_await open_socket(snapshot.site, family, options.limits);
            if (!socket) {
                report_failure(socket.error(), family, loop, pass);
                continue;
            }
            loop.connect_backoff = FIRST_BACKOFF;
            pass.session_started = true;
            auto outcome = co_await run_website_session(state, snapshot, std::move(*socket), options.session);
            const steady_clock::duration elapsed = options.clock->now() - loop.start;
            auto handled = co_await handle_outcome(state, outcome, loop, pass, elapsed);
            if (!handled) co_return handled.error();
            auto cleaned = co_await clean_up_after_session(state);
            if (!cleaned) co_return cleaned.error();
            break;
        }
        const steady_clock::duration wait = pass_wait(pass, loop, *state);
        co_await options.clock->sleep_until(options.clock->now() + wait);
    }
}

}  // namespace quill::site
