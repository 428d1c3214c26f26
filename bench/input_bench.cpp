// Viewer input's hot path: reading a move text strictly against nlohmann::json::parse of the same text (which only
// builds its tree), and the intake of a move text against a plain try_send of it on the same channel.

#include "base/async/channel.hpp"
#include "input/input_lock.hpp"
#include "input/input_msg.hpp"
#include "input/input_thread.hpp"
#include "input/input_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace quill;

const std::string move_text = R"({"t":"move","x":0.4375,"y":0.71875})";

void read_input_msg_move(benchmark::State& state) {
    for (auto _ : state) {
        auto msg = input::read_input_msg(move_text);
        benchmark::DoNotOptimize(msg);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * move_text.size()));
}
BENCHMARK(read_input_msg_move);

void nlohmann_parse_move(benchmark::State& state) {
    for (auto _ : state) {
        auto tree = nlohmann::json::parse(move_text, nullptr, false);
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * move_text.size()));
}
BENCHMARK(nlohmann_parse_move);

// An intake with no thread behind it: the benchmark takes each text out again, as the thread would.
struct Intake {
    input::InputWatch watch;
    input::InputLock lock{watch, input::steady_input_clock()};
    input::InputThread thread;
    std::optional<base::async::Receiver<std::string>> receiver;
    state::LastInputStamp stamp;

    Intake() {
        auto [tx, rx] = base::async::make_channel<std::string>(input::INPUT_QUEUE_ROOM);
        thread.queue.emplace(std::move(tx));
        receiver.emplace(std::move(rx));
        thread.pending_move = std::make_shared<input::MoveSlot>("input move", std::nullopt);
        thread.stop = std::make_shared<std::atomic<bool>>(false);
        thread.waiting_sends = std::make_shared<std::atomic<std::size_t>>(0);
        thread.watch = &watch;
    }
};

asio::awaitable<void> queue_loop(benchmark::State& state, Intake& intake) {
    for (auto _ : state) {
        auto wait = input::queue_input_text(intake.thread, intake.stamp, move_text);
        if (wait) co_await std::move(*wait);
        auto taken = intake.receiver->try_receive();
        benchmark::DoNotOptimize(taken);
    }
}

void queue_input_text_move(benchmark::State& state) {
    Intake intake;
    asio::io_context io;
    asio::co_spawn(io, queue_loop(state, intake), asio::detached);
    io.run();
}
BENCHMARK(queue_input_text_move);

// The intake's work without the coroutine around it.
void offer_input_text_move(benchmark::State& state) {
    Intake intake;
    for (auto _ : state) {
        std::string text = move_text;
        const bool must_wait = input::offer_input_text(intake.thread, intake.stamp, text);
        benchmark::DoNotOptimize(must_wait);
        auto taken = intake.receiver->try_receive();
        benchmark::DoNotOptimize(taken);
    }
}
BENCHMARK(offer_input_text_move);

void plain_try_send_move(benchmark::State& state) {
    Intake intake;
    for (auto _ : state) {
        auto sent = intake.thread.queue->try_send(move_text);
        benchmark::DoNotOptimize(sent);
        auto taken = intake.receiver->try_receive();
        benchmark::DoNotOptimize(taken);
    }
}
BENCHMARK(plain_try_send_move);

}  // namespace
