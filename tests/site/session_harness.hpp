#pragma once
// A website session against the fake website: the session runs on its own runtime with a manual clock, and the
// test speaks for the website through the fake site's /agent socket.

#include "support/manual_clock.hpp"

#include "site/website_session.hpp"
#include "state/public_state.hpp"
#include "webclient/website_connection.hpp"

#include "base/async/runtime.hpp"
#include "support/fake_website.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace quill::site::test {

using quill::test::ManualClock;

inline boost::asio::awaitable<base::Result<void>> connect_and_run(std::shared_ptr<state::PublicState> state,
                                                                  state::Saved snapshot, std::uint16_t port,
                                                                  SessionOptions options) {
    auto stream = co_await webclient::connect_website("127.0.0.1", port, webclient::Family::ipv4);
    if (!stream) co_return base::Error("the test could not connect");
    auto tls = webclient::website_tls_config();
    if (!tls) co_return tls.error();
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/agent";
    auto socket = co_await webclient::website_handshake(std::move(url), std::move(*stream), *tls);
    if (!socket) co_return base::Error("the test's handshake failed");
    // GCC 12: named before the co_await, not built inside it
    auto session = run_website_session(std::move(state), std::move(snapshot), std::move(*socket), std::move(options));
    co_return co_await std::move(session);
}

class SessionHarness : public ::testing::Test {
protected:
    void SetUp() override {
        runtime.start();
        state::Saved saved;
        saved.site = site.site();
        saved.token = "website-token";
        saved.public_key = "public-key";
        saved.upnp = false;  // no router in these tests unless one asks for it
        state = state::make_public_state(std::move(saved));
    }

    // A session still running is ended, so that nothing of it outlives the runtime.
    void TearDown() override {
        if (ended.valid() && ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            state->relink.notify_waiters();
            EXPECT_EQ(outcome(), "");
        }
    }

    // Starts a session with a snapshot of the saved record and waits for its "hello".
    std::string start() {
        state::Saved snapshot = *state::lock_saved(*state);
        const std::size_t opened = site.agents();
        ended = boost::asio::co_spawn(runtime.executor(), connect_and_run(state, snapshot, site.port(), options),
                                      boost::asio::use_future);
        // Generous: a TLS handshake under the sanitizers on a loaded machine can take several seconds.
        EXPECT_TRUE(site.wait_for_agents(opened + 1, std::chrono::seconds(30)));
        return next();
    }

    // The next text the session sent, or "<nothing>".
    std::string next() { return site.next_agent_text(std::chrono::seconds(10)).value_or("<nothing>"); }

    void say(const std::string& text) { site.send_to_agent(quill::test::AgentFrame::text(text)); }

    // Every message sent before this one has been handled once the pong is back.
    void settle() {
        say(R"({"type":"ping"})");
        EXPECT_EQ(next(), R"({"type":"pong"})");
    }

    // The session's outcome: "" for an end without error, else the error's text.
    std::string outcome() {
        if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<still running>";
        auto result = ended.get();
        return result ? "" : result.error().message();
    }

    quill::test::FakeWebsite site;
    base::async::Runtime runtime;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // What the session is handed: the manual clock, and the defaults of this build unless a test sets its own
    // before start().
    SessionOptions options{.clock = clock};
    std::shared_ptr<state::PublicState> state;
    std::future<base::Result<void>> ended;
};

}  // namespace quill::site::test
