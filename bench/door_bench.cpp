// The program door: a click by an agent that holds the input lock, beside GET /health, on one kept-alive loopback
// connection in the same run (the simulated desktop takes the input); and the viewer's agents message at the
// registry's limits of 16 agents with 32 cursors each.

#include "door/agent_registry.hpp"
#include "door/program_door.hpp"

#include "base/http/server.hpp"

#include "goal.hpp"
#include "watched_desktop.hpp"

#include <benchmark/benchmark.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace quill;

const std::string TOKEN(64, 'a');

// A clock a second further on at every read: the bench measures the door, not its rate limits.
struct RacingClock final : base::async::Clock {
    std::atomic<std::int64_t> seconds{1000};
    time_point now() override { return time_point(std::chrono::seconds(seconds.fetch_add(1))); }
    void sleep_for(duration) override {}
    bool wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, time_point) override { return false; }
};

struct ServedDoor {
    ServedDoor() {
        context->token = TOKEN;
        context->injector = input::share_injector(input::new_injector(state::new_input_area(), desk.lock));
        context->registry = &registry;
        context->limiter = &limiter;
        context->actions = &actions;
        context->lock = &desk.lock;
        auto bound = base::http::Server::bind(io, "127.0.0.1", 0);
        server = std::move(*bound);
        port = server->local_address().port;
        asio::co_spawn(io, server->run(door::build_door_router(context)), asio::detached);
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~ServedDoor() {
        server->stop();
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }

    input::test::WatchedDesktop desk;
    input::LockedActions actions{desk.lock, [] { return std::optional(state::AreaRect{0, 0, 1920, 1080}); }};
    RacingClock racing;
    door::RateLimiter limiter{racing};
    door::AgentRegistry registry;
    std::shared_ptr<door::DoorContext> context = std::make_shared<door::DoorContext>();
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
    std::vector<std::thread> threads;
    std::unique_ptr<base::http::Server> server;
    std::uint16_t port = 0;
};

class Client {
public:
    explicit Client(std::uint16_t port) : socket_(io_) {
        socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    bhttp::response<bhttp::string_body> send(bhttp::verb verb, const std::string& target, const std::string& body) {
        bhttp::request<bhttp::string_body> req{verb, target, 11};
        req.set(bhttp::field::host, "127.0.0.1");
        req.set(bhttp::field::authorization, "Bearer " + TOKEN);
        if (verb == bhttp::verb::post) req.set(bhttp::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
        bhttp::write(socket_, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(socket_, buffer_, res);
        return res;
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// The median in microseconds, beside `goal_us` when there is one.
void report_p50(benchmark::State& state, std::vector<double>& micros, std::optional<double> goal_us = std::nullopt) {
    if (micros.empty()) return;
    std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
    const double p50 = micros[micros.size() / 2];
    if (goal_us) {
        quill::bench::at_most(state, "p50_us", p50, *goal_us);
    } else {
        state.counters["p50_us"] = p50;
    }
}

void BM_DoorClickBesideHealth(benchmark::State& state) {
    ServedDoor door;
    Client client(door.port);
    auto joined = nlohmann::json::parse(client.send(bhttp::verb::post, "/agents", "{}").body());
    const std::string agent = joined["agent"];
    const std::string click = nlohmann::json{{"agent", agent}, {"secret", joined["secret"]}, {"x", 0.5}, {"y", 0.5}}.dump();
    // The agent holds the lock for the whole run (the desktop's clock stands still): no lock waits are timed.
    if (door.desk.lock.take(agent, std::chrono::seconds(1)) != input::LockOutcome::Granted) {
        state.SkipWithError("the lock was not granted");
        return;
    }
    const bool health = state.range(0) == 0;
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto res = health ? client.send(bhttp::verb::get, "/health", "") : client.send(bhttp::verb::post, "/click", click);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (res.result_int() != 200) {
            state.SkipWithError(res.body().c_str());
            break;
        }
        platform::sim::input_world()->sent.clear();
    }
    report_p50(state, micros, health ? std::nullopt : std::optional<double>(2000));
    state.SetLabel(health ? "GET /health" : "POST /click");
}
BENCHMARK(BM_DoorClickBesideHealth)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// GET /input-lock beside GET /health on one connection, with an agent holding the lock.
void BM_LockStatusBesideHealth(benchmark::State& state) {
    ServedDoor door;
    if (door.desk.lock.take("holder", std::chrono::seconds(1)) != input::LockOutcome::Granted) {
        state.SkipWithError("the lock was not granted");
        return;
    }
    Client client(door.port);
    const bool health = state.range(0) == 0;
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto res = client.send(bhttp::verb::get, health ? "/health" : "/input-lock", "");
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (res.result_int() != 200) {
            state.SkipWithError("the door refused");
            return;
        }
    }
    report_p50(state, micros);
    state.SetLabel(health ? "GET /health" : "GET /input-lock");
}
BENCHMARK(BM_LockStatusBesideHealth)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AgentCursorsMessage(benchmark::State& state) {
    std::uint64_t counter = 1;
    door::AgentRegistry registry(base::async::steady_clock(), [&counter](std::span<std::uint8_t> out) -> base::Result<void> {
        for (auto& b : out) b = static_cast<std::uint8_t>(counter++);
        return {};
    });
    for (std::size_t a = 0; a < door::MAX_AGENTS; ++a) {
        const auto joined = *registry.join_agent("agent " + std::to_string(a)).agent;
        for (std::size_t c = 0; c < door::MAX_AGENT_CURSORS; ++c) {
            // Timed, not checked.
            (void)registry.set_agent_cursor(joined.id, "cursor-" + std::to_string(c), "label", 0.123456, 0.654321);
        }
    }
    for (auto _ : state) benchmark::DoNotOptimize(registry.agent_cursors_message());
    state.SetLabel("16 agents x 32 cursors");
}
BENCHMARK(BM_AgentCursorsMessage)->Unit(benchmark::kMicrosecond);

}  // namespace
