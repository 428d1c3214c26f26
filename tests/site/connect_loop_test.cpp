// The connect loop against the fake website, with a clock that moves by the loop's own waits: the back-off
// tables, the reactions to each way a session ends, the clean-up after it, and the ten-minute token rule.

#include "support/manual_clock.hpp"

#include "site/connect_loop.hpp"
#include "state/page_url.hpp"
#include "state/public_state.hpp"

#include "platform/sim/world.hpp"
#include "shell/banner.hpp"

#include "base/async/close_signal.hpp"
#include "base/async/runtime.hpp"
#include "support/fake_website.hpp"
#include "support/captured_lines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quill::site::test {
namespace {

namespace asio = boost::asio;
namespace sim = platform::sim;
using namespace std::chrono_literals;
using quill::test::AgentFrame;
using quill::test::ManualClock;
using quill::test::FakeWebsite;
using Waits = std::vector<base::async::SessionClock::duration>;

asio::awaitable<std::optional<base::Result<void>>> until_stopped(asio::awaitable<base::Result<void>> loop,
                                                                 base::async::CloseSignal stop) {
    using namespace asio::experimental::awaitable_operators;
    auto stopped = stop.wait();
    auto ended = co_await (std::move(loop) || std::move(stopped));
    if (ended.index() == 0) co_return std::get<0>(std::move(ended));
    co_return std::nullopt;
}

class ConnectLoop : public ::testing::Test {
protected:
    void SetUp() override {
        runtime.start();
        state::Saved saved;
        saved.site = site.site();
        saved.token = "T1";
        saved.upnp = false;
        state = state::make_public_state(std::move(saved));
    }
    // The loop is stopped only once it is parked in a wait of the clock's: stopping it in the middle of a
    // connection would test the cancellation of Asio's own operations, which the program never does.
    void TearDown() override {
        if (ended.valid()) waits(clock->budget() + 1);
        stop.close();
        if (ended.valid()) {
            EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
        }
    }

    void start(webclient::TimeLimits limits = {}) {
        ConnectLoopOptions options{clock, limits, SessionOptions{session_clock}};
        ended = asio::co_spawn(asio::make_strand(runtime.executor()), until_stopped(run_connect_loop(state, options), stop),
                               asio::use_future);
    }

    // Waits until the loop has asked for `count` waits.
    Waits waits(std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (clock->sleeps().size() < count && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        return clock->sleeps();
    }

    // The next session's "hello", then the website's answer to it.
    std::string next_session(const std::string& answer) {
        EXPECT_TRUE(site.wait_for_agents(++sessions, 10s));
        std::string hello = site.next_agent_text(10s).value_or("<nothing>");
        if (answer == "close")
            site.send_to_agent({AgentFrame::Kind::close, ""});
        else
            site.send_to_agent(AgentFrame::text(answer));
        return hello;
    }

    static std::string reject(const std::string& reason) { return R"({"type":"reject","reason":")" + reason + R"("})"; }

    FakeWebsite site;
    base::async::Runtime runtime;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(true);
    std::shared_ptr<ManualClock> session_clock = std::make_shared<ManualClock>();  // no pings unless moved
    std::shared_ptr<state::PublicState> state;
    base::async::CloseSignal stop;
    std::future<std::optional<base::Result<void>>> ended;
    std::size_t sessions = 0;
};

TEST_F(ConnectLoop, RefusalsRaiseTheWaitToFiveMinutes) {
    site.answer_upgrade({.status = 403, .body = "no"});
    clock->set_budget(5);
    quill::test::CapturedLines captured;
    start();
    EXPECT_EQ(waits(6), (Waits{60s, 120s, 240s, 300s, 300s, 300s}));
    const std::string err = captured.err();
    const std::string line = "Quillrest: the website refused the connection. Waiting before trying again.\n";
    std::size_t lines = 0;
    for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 6u) << err;
    EXPECT_EQ(site.agents(), 0u);
}

TEST_F(ConnectLoop, AWebsiteThatDoesNotAnswerIsTriedEveryThreeSeconds) {
    site.set_on_connect(quill::test::OnConnect::stall);
    clock->set_budget(2);
    quill::test::CapturedLines captured;
    start({.connect = 2s, .handshake = 200ms, .idle = 2s});
    EXPECT_EQ(waits(3), (Waits{3s, 3s, 3s}));
    EXPECT_NE(captured.err().find("Quillrest: the website did not "), std::string::npos);
}

TEST_F(ConnectLoop, EachEndingIsReportedAndFailedSessionsDoubleTheWait) {
    clock->set_budget(5);  // parks after the sixth session
    shell::ACTIVE_CONTROLS.store(2);
    state->active_sessions.store(1);
    quill::test::CapturedLines captured;
    start();
    next_session(reject("website"));
    EXPECT_EQ(waits(1), Waits{3s});
    EXPECT_EQ(shell::ACTIVE_CONTROLS.load(), 0u) << "cleaned up after the session";
    EXPECT_EQ(state->active_sessions.load(), 0u);
    EXPECT_EQ(sim::world()->console_title, "Quillrest");

    next_session(reject("website"));  // the notice is not repeated
    next_session(reject("busy"));
    next_session(reject("later"));
    next_session("close");             // a clean end: the notice may come again, the wait starts over
    next_session(reject("website"));
    EXPECT_EQ(waits(6), (Waits{3s, 6s, 12s, 24s, 3s, 3s}));
    const std::string err = captured.err();

    const std::string notice = "Quillrest: the website token was not accepted. Press New website token at " +
                               state::page_url() + ".\n";
    const std::size_t first = err.find(notice);
    ASSERT_NE(first, std::string::npos) << err;
    const std::size_t busy = err.find("Quillrest: the previous connection is still up. Connecting again.\n");
    const std::size_t retry = err.find("Quillrest: retry\n");
    const std::size_t closed = err.find("Quillrest: the website connection closed. Connecting again.\n");
    const std::size_t second = err.find(notice, first + 1);
    EXPECT_TRUE(first < busy && busy < retry && retry < closed && closed < second && second != std::string::npos) << err;
}

TEST_F(ConnectLoop, TenMinutesOfTokenRefusalsDropTheAccountAndTheLastOneAsksForSignIn) {
    state::lock_saved(*state)->accounts = {{"a@x.org", "T1", ""}, {"b@x.org", "T2", ""}};
    clock->set_budget(12);  // parks after the session that follows the sign-in
    quill::test::CapturedLines captured;
    start();
    // Refused at 0, 3, 9, 21, 45, 93, 189, 381 and 681 s: the last is 600 s past the first, and T1 goes.
    for (int i = 0; i < 9; ++i) EXPECT_NE(next_session(reject("token")).find(R"("token":"T1")"), std::string::npos);
    // With no "ready" in between the waits stay at 300 s: T2 is refused at 981, 1281 and 1581 s.
    for (int i = 0; i < 3; ++i) EXPECT_NE(next_session(reject("token")).find(R"("token":"T2")"), std::string::npos);

    // No account left: the page opens and the loop waits for the sign-in before it connects again.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (state::take(state->waiters)->empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    const std::string err = captured.err();
    EXPECT_NE(err.find("Quillrest: this sign-in was not accepted. Trying again.\n"), std::string::npos);
    EXPECT_NE(err.find("This computer needs to sign in again.\n"), std::string::npos);
    EXPECT_EQ(sim::world()->opened_documents, std::vector<std::string>{state::page_url()});
    EXPECT_EQ(state::lock_saved(*state)->token, "");

    state::lock_saved(*state)->token = "T3";
    {
        auto waiters = state::take(state->waiters);
        // A dropped one shows as the test's wait failing.
        for (auto& waiter : *waiters) (void)waiter.try_send(state::SignedIn{});
        waiters->clear();
    }
    EXPECT_NE(next_session("close").find(R"("token":"T3")"), std::string::npos);
}

}  // namespace
}  // namespace quill::site::test
