// Viewer input's hot path: reading a move text strictly against nlohmann::json::parse of the same text (which only
// builds its tree), and the intake of a move text beside a plain try_send of it on the same channel.

#include "base/async/channel.hpp"
#include "goal.hpp"
#include "input/input_lock.hpp"
#include "input/input_msg.hpp"
#include "input/input_thread.hpp"
#include "input/input_watch.hpp"

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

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
    input::InputLock lock{watch, base::async::steady_clock()};
    input::InputThread thread;
    std::optional<base::async::Receiver<std::string>> receiver;
    state::LastInputStamp stamp;

    Intake() {
        auto [tx, rx] = base::async::make_channel<std::string>(input::INPUT_QUEUE_ROOM);
        thread.pending_move = std::make_shared<input::MoveSlot>(tx.shared_lock());
        thread.queue.emplace(std::move(tx));
        receiver.emplace(std::move(rx));
        thread.stop = std::make_shared<std::atomic<bool>>(false);
        thread.waiting_sends = std::make_shared<std::atomic<std::size_t>>(0);
        thread.watch = &watch;
    }

    void drain() {
        while (receiver->try_receive()) {
        }
    }
};

// A batch fills the queue exactly, so neither side ever meets a full queue.
constexpr std::size_t BATCH = input::INPUT_QUEUE_ROOM;

using BatchClock = std::chrono::steady_clock;

// Fresh texts for one batch, as the data channel hands each message over as a text of its own.
void fill(std::vector<std::string>& texts) {
    texts.clear();
    for (std::size_t i = 0; i < BATCH; ++i) texts.push_back(move_text);
}

// The intake of one batch as the data channel's handler calls it for texts that were in its inbox together: one
// clock reading for the batch's stamps, taken inside the timed part, and each text handed over, never copied.
double time_intake(Intake& intake, std::vector<std::string>& texts) {
    const auto start = BatchClock::now();
    const auto arrived_by = input::input_arrival_now(intake.thread, intake.stamp);
    for (auto& text : texts) {
        auto wait = input::queue_input_text(intake.thread, intake.stamp, std::move(text), arrived_by);
        benchmark::DoNotOptimize(wait);
    }
    const auto end = BatchClock::now();
    return std::chrono::duration<double, std::nano>(end - start).count();
}

double time_plain(Intake& intake, std::vector<std::string>& texts) {
    const auto start = BatchClock::now();
    for (auto& text : texts) {
        auto sent = intake.thread.queue->try_send(std::move(text));
        benchmark::DoNotOptimize(sent);
    }
    const auto end = BatchClock::now();
    return std::chrono::duration<double, std::nano>(end - start).count();
}

// The earlier way of measuring, for comparison: each side also copies the text first and takes it out again, so
// an allocation, a free and a receive are counted on both sides. Here each text is taken alone, as when texts come
// apart: the intake reads the clock for every text.
template <class Offer>
double time_with_copy_and_take(Intake& intake, Offer&& offer) {
    const auto start = BatchClock::now();
    for (std::size_t i = 0; i < BATCH; ++i) {
        std::string text = move_text;
        offer(text);
        auto taken = intake.receiver->try_receive();
        benchmark::DoNotOptimize(taken);
    }
    const auto end = BatchClock::now();
    return std::chrono::duration<double, std::nano>(end - start).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The intake of a move text (queue_input_text, as the data channel's handler calls it for texts that arrived
// together) beside a plain try_send of the same text on the same channel, in alternating batches of 32 that fill
// the queue; the texts are made before a batch and taken out after it, outside the timed part, so each side is
// timed alone. Each iteration times one
// batch of each, the side that goes first taking turns. "ratio" is the median over iterations of intake time over
// try_send time; the per-message figures are the medians of each side. The "_copy_take_ns" pair is the earlier
// measure (a copy of the text and its take-out counted on both sides), timed the same way.
void BM_IntakeBesideTrySend(benchmark::State& state) {
    Intake intake;
    std::vector<std::string> texts;
    texts.reserve(BATCH);
    std::vector<double> intake_ns;
    std::vector<double> plain_ns;
    std::vector<double> ratios;
    std::vector<double> intake_copy_ns;
    std::vector<double> plain_copy_ns;
    const auto intake_offer = [&intake](std::string& text) {
        auto wait = input::queue_input_text(intake.thread, intake.stamp, std::move(text));
        benchmark::DoNotOptimize(wait);
    };
    const auto plain_offer = [&intake](std::string& text) {
        auto sent = intake.thread.queue->try_send(std::move(text));
        benchmark::DoNotOptimize(sent);
    };
    bool intake_first = true;
    for (auto _ : state) {
        double in = 0;
        double plain = 0;
        double in_copy = 0;
        double plain_copy = 0;
        for (int side = 0; side < 2; ++side) {
            const bool intake_side = (side == 0) == intake_first;
            fill(texts);
            if (intake_side)
                in = time_intake(intake, texts);
            else
                plain = time_plain(intake, texts);
            intake.drain();
        }
        for (int side = 0; side < 2; ++side) {
            const bool intake_side = (side == 0) == intake_first;
            if (intake_side)
                in_copy = time_with_copy_and_take(intake, intake_offer);
            else
                plain_copy = time_with_copy_and_take(intake, plain_offer);
        }
        intake_first = !intake_first;
        intake_ns.push_back(in / BATCH);
        plain_ns.push_back(plain / BATCH);
        ratios.push_back(in / plain);
        intake_copy_ns.push_back(in_copy / BATCH);
        plain_copy_ns.push_back(plain_copy / BATCH);
    }
    bench::at_most(state, "ratio", median(ratios), 1.5);
    state.counters["intake_ns"] = median(intake_ns);
    state.counters["try_send_ns"] = median(plain_ns);
    state.counters["intake_copy_take_ns"] = median(intake_copy_ns);
    state.counters["try_send_copy_take_ns"] = median(plain_copy_ns);
}
BENCHMARK(BM_IntakeBesideTrySend);

}  // namespace
