#pragma once
// A door of the test's own: its router served on an ephemeral loopback port, its registry and rate table on a
// clock the test moves, its input on a watched simulated desktop, and a plain HTTP client.

#include "base/http/server.hpp"
#include "door/program_door.hpp"
#include "input/locked_actions.hpp"
#include "state/public_state.hpp"

#include "support/manual_clock.hpp"
#include "watched_desktop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quill::door::test {

struct Answer {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
};

// Sends the bytes to 127.0.0.1:port and reads until the server closes.
std::optional<Answer> http_exchange(std::uint16_t port, const std::string& bytes);

// A clock that moves only when the test says so.
using TestClock = ::quill::test::ManualClock;

inline const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// What the program makes once for every door of a run, made by a test of its own: the doors it opens use these.
struct DoorInstances {
    input::test::WatchedDesktop desk{false};
    AgentRegistry registry;
    RateLimiter limiter;
    input::LockedActions actions{desk.lock, [] { return std::optional(state::AreaRect{0, 0, 1920, 1080}); }};
    base::async::AsyncMutex restarts;

    DoorServices services() { return DoorServices{&registry, &limiter, &actions, &desk.lock, &restarts}; }
};

class ServedDoor : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A request with Host 127.0.0.1:<port> and the token; `extra` replaces headers by name (an empty value drops).
    std::optional<Answer> send(const std::string& method, const std::string& path, const std::string& body = {},
                               const std::vector<std::pair<std::string, std::string>>& extra = {});
    std::optional<Answer> post(const std::string& path, const std::string& json) { return send("POST", path, json); }

    struct Agent {
        std::string id;
        std::string secret;
    };
    Agent join(const std::string& label = "bot");
    std::string creds(const Agent& a) const;

    TestClock clock_;
    std::atomic<bool> random_fails_{false};
    std::atomic<std::uint64_t> random_counter_{1};
    std::atomic<bool> screens_fail_{false};  // the screen list throws: an action that fails halfway
    std::unique_ptr<AgentRegistry> registry_;
    std::unique_ptr<RateLimiter> limiter_;
    input::test::WatchedDesktop desk_;
    std::unique_ptr<input::LockedActions> actions_;
    std::shared_ptr<DoorContext> context_;

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::shared_ptr<base::http::Server> server_;
    std::future<void> served_;
    std::uint16_t port_ = 0;
};

// The port of the door the state holds, if one is running.
inline std::optional<std::uint16_t> slot_port(state::PublicState& state) {
    auto slot = state::take(state.door);
    if (!*slot) return std::nullopt;
    return (*slot)->port();
}

}  // namespace quill::door::test
