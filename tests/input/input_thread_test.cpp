// The viewer's intake and input thread: which texts count as input, how moves are kept and collapsed, and that a
// held-up desktop neither stalls the runtime nor loses or reorders a key.

#include "input/input_thread.hpp"

#include "platform/sim/input_world.hpp"

#include "watched_desktop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quill::input {
namespace {

namespace asio = boost::asio;
namespace sim = platform::sim;
using platform::InputRecord;

std::string move_text(double x) { return R"({"t":"move","x":)" + std::to_string(x) + R"(,"y":0.5})"; }
std::string key_text(char letter, bool down) {
    return std::string(R"({"t":"key","code":"Key)") + letter + R"(","down":)" + (down ? "true" : "false") + "}";
}

using test::sent;

// The x of each absolute move sent, as a fraction of the 1920-wide desktop, and a letter for each key record.
std::vector<std::string> sent_summary() {
    std::vector<std::string> out;
    for (const auto& r : sent()) {
        if (r.kind == InputRecord::Kind::keyboard) {
            out.push_back(std::string(1, static_cast<char>(r.vk)) + ((r.flags & platform::KEY_UP) ? "^" : "v"));
        } else if (r.flags & platform::MOUSE_LEFTDOWN) {
            out.push_back("down");
        } else if (r.flags & platform::MOUSE_LEFTUP) {
            out.push_back("up");
        } else {
            out.push_back("move " + std::to_string(static_cast<int>(std::lround(r.dx / 65535.0 * 10))));
        }
    }
    return out;
}

class InputThreadTest : public testing::Test {
protected:
    void SetUp() override {
        injector = share_injector(new_injector(state::new_input_area(), desk.lock));
        auto started = start_input_thread(injector, desk.clock);
        ASSERT_TRUE(started) << started.error().message();
        input = std::move(*started);
    }
    void TearDown() override {
        if (input) finish();
    }

    // Takes texts as the data channel's handler does, one after the other, on a runtime of one thread.
    void queue_now(const std::vector<std::string>& texts) {
        asio::io_context io;
        asio::co_spawn(io, handle(texts), asio::detached);
        io.run();
    }
    asio::awaitable<void> handle(std::vector<std::string> texts) {
        for (auto& text : texts) {
            auto wait = queue_input_text(*input, stamp, std::move(text));
            if (wait) co_await std::move(*wait);
        }
    }
    // Drops the sending side: the thread injects what is queued, then ends.
    void finish() {
        input->queue.reset();
        if (input->handle.joinable()) input->handle.join();
    }

    test::WatchedDesktop desk{false};
    state::LastInputStamp stamp;
    SharedInjector injector;
    std::unique_ptr<InputThread> input;
};

TEST(InputIntakePrefixes, KnowInputAndMovesByTheirFirstBytes) {
    struct Case {
        std::string text;
        bool input, move;
    };
    const std::vector<Case> cases = {
        {R"({"t":"move","x":0.1,"y":0.1})", true, true},
        {R"({"t":"key","code":"KeyA","down":true})", true, false},
        {R"({"t":"up",)", true, false},
        {R"({"t":"wheel")", true, false},
        {R"({ "t": "move","x":0.1,"y":0.1})", false, false},
        {R"({"t":"ping"})", false, false},
        {R"({"t":"MOVE","x":0.1,"y":0.1})", false, false},
        {R"({"t":"moved","x":0.1})", false, true},
        {R"({"t":"move)", false, true},
        {R"({"x":1,"t":"move"})", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_input_prefix(c.text), c.input) << c.text;
        EXPECT_EQ(has_move_prefix(c.text), c.move) << c.text;
    }
}

TEST_F(InputThreadTest, ABatchInjectsInOrderWithEachRunOfMovesAsItsLast) {
    auto held = injector->lock();
    ASSERT_TRUE(held);
    InputSourceScope nobody(InputSource::none);
    inject_batch(**held, {move_text(0.1), R"({"t":"down","x":0.2,"y":0.5,"b":0})", move_text(0.3), move_text(0.4),
                          R"({"t":"up","x":0.4,"y":0.5,"b":0})", R"({"t":"bogus"})"},
                 desk.watch);
    EXPECT_EQ(sent_summary(), (std::vector<std::string>{"move 1", "down", "move 4", "up"}));
    EXPECT_EQ(input_source(), InputSource::none);  // put back after each text
}

TEST_F(InputThreadTest, OnlyInputTextsCountAsAPerson) {
    desk.clock.advance(std::chrono::seconds(1));
    auto held = injector->lock();  // the thread waits at the injector
    queue_now({R"({ "t": "move","x":0.1,"y":0.1})", R"({"t":"ping"})", R"({"t":"moved","x":2})"});
    EXPECT_EQ(stamp.value(), 0u);
    EXPECT_EQ(desk.watch.last_real_ms(), 0u);
    queue_now({move_text(0.2)});
    EXPECT_NE(stamp.value(), 0u);
    EXPECT_EQ(desk.watch.last_real_ms(), 1000u);
    // Each found room in the queue, so none was kept aside.
    EXPECT_EQ(**input->pending_move->lock(), std::nullopt);
}

// Texts that were in the data channel's inbox together share one clock reading, taken after they all came in and
// before any of them is offered: their stamps say when they arrived, to the millisecond, as the picture loop's
// 160 ms and the lock's 400 ms windows need. A reading older than another party's note (a batch that took a while
// behind an earlier key) never moves the watch's last input back, so a person's later input still counts.
TEST_F(InputThreadTest, ASharedReadingStampsTheArrivalToTheMillisecondAndMovesNoStampBack) {
    state::LastInputStamp from_start(desk.clock.now());
    desk.clock.advance(std::chrono::milliseconds(1000));
    const auto arrived = input_arrival_now(*input, from_start);
    EXPECT_FALSE(queue_input_text(*input, from_start, move_text(0.1), arrived).has_value());
    EXPECT_EQ(desk.watch.last_real_ms(), 1000u);
    EXPECT_EQ(from_start.value(), 1001u);

    // The batch goes on 137 ms later; meanwhile a person moved the computer's own mouse.
    desk.clock.advance(std::chrono::milliseconds(130));
    desk.watch.note_real_input();
    desk.clock.advance(std::chrono::milliseconds(7));
    EXPECT_FALSE(queue_input_text(*input, from_start, move_text(0.2), arrived).has_value());
    EXPECT_EQ(desk.watch.last_real_ms(), 1130u);
    EXPECT_EQ(from_start.value(), 1001u);

    // Still recent 159 ms after the arrival, no longer at 160.
    EXPECT_TRUE(from_start.is_recent(from_start.start() + std::chrono::milliseconds(1159), std::chrono::milliseconds(160)));
    EXPECT_FALSE(from_start.is_recent(from_start.start() + std::chrono::milliseconds(1160), std::chrono::milliseconds(160)));

    // A text on its own reads the clock itself.
    EXPECT_FALSE(queue_input_text(*input, from_start, move_text(0.3)).has_value());
    EXPECT_EQ(desk.watch.last_real_ms(), 1137u);
    EXPECT_EQ(from_start.value(), 1138u);

    // A reading worked out for one stamp, handed with another, counts from that other stamp's start.
    state::LastInputStamp later_start(from_start.start() + std::chrono::milliseconds(400));
    EXPECT_FALSE(queue_input_text(*input, later_start, move_text(0.4), arrived).has_value());
    EXPECT_EQ(later_start.value(), 601u);
}

// The newest move found the queue full behind 32 older ones: the pointer must end where the viewer's did, not at
// the last move that found room.
TEST_F(InputThreadTest, FortyMovesAtABusyThreadQueueThirtyTwoAndEndAtTheNewest) {
    sim::input_world()->send_stalled = true;
    queue_now({key_text('A', true)});
    while (sim::input_world()->stalled_sends == 0) std::this_thread::yield();  // the thread is busy with the key
    std::vector<std::string> moves;
    for (int i = 1; i <= 40; ++i) moves.push_back(move_text(i / 100.0));
    queue_now(moves);  // returns: moves never wait
    {
        auto kept = input->pending_move->lock();
        ASSERT_TRUE(kept && **kept);
        EXPECT_EQ((**kept)->text, move_text(0.40));
        EXPECT_EQ((**kept)->after, 33u);  // the key and the 32 moves that found room
    }
    sim::input_world()->send_stalled = false;
    finish();
    // The key, then one move for the queued run of 32 and the kept move after it.
    const auto records = sent();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].vk, 'A');
    const auto x_of = [](double x) { return absolute_point(state::DEFAULT_INPUT_AREA, {0, 0, 1920, 1080}, x, 0.5).first; };
    EXPECT_EQ(records[1].dx, x_of(0.40));
}

// The kept move goes after the texts queued before it and before those queued after it, wherever the batch that
// holds its place begins and ends; a move whose place is beyond the batch stays kept.
TEST(KeptMovePlace, GoesAfterTheTextsQueuedBeforeIt) {
    struct Case {
        std::uint64_t after, batch_start;
        std::vector<std::string> batch, expected;
        bool still_kept;
    };
    const std::vector<Case> cases = {
        {33, 1, {"a", "b"}, {"a", "b"}, true},         // its place is beyond the batch
        {33, 31, {"a", "b"}, {"a", "b", "M"}, false},  // at the batch's end
        {33, 32, {"a", "b"}, {"a", "M", "b"}, false},  // within it
        {33, 33, {"a", "b"}, {"M", "a", "b"}, false},  // at its start
        {20, 33, {"a"}, {"M", "a"}, false},            // due at an earlier look that never came
    };
    for (const auto& c : cases) {
        MoveSlot slot;
        {
            auto held = slot.lock();
            ASSERT_TRUE(held);
            **held = KeptMove{"M", c.after};
        }
        auto batch = c.batch;
        place_kept_move(slot, batch, c.batch_start);
        EXPECT_EQ(batch, c.expected) << c.after << " " << c.batch_start;
        auto held = slot.lock();
        ASSERT_TRUE(held);
        EXPECT_EQ((*held)->has_value(), c.still_kept) << c.after << " " << c.batch_start;
    }
}

// Moves, and keys while there is room, are taken by the call itself; a key that finds the queue full comes back
// as its wait, holding its turn from the call on (a later key waits too), and gives the turn back when dropped.
TEST_F(InputThreadTest, OnlyAKeyThatFindsTheQueueFullComesBackAsAWaitThatHoldsItsTurn) {
    sim::input_world()->send_stalled = true;
    queue_now({key_text('A', true)});
    while (sim::input_world()->stalled_sends == 0) std::this_thread::yield();
    for (std::size_t i = 0; i < INPUT_QUEUE_ROOM; ++i)
        EXPECT_FALSE(queue_input_text(*input, stamp, key_text('B', i % 2 == 0)).has_value()) << i;
    auto first = queue_input_text(*input, stamp, key_text('C', true));
    EXPECT_TRUE(first.has_value());
    EXPECT_EQ(input->waiting_sends->load(), 1u);
    EXPECT_FALSE(queue_input_text(*input, stamp, move_text(0.7)).has_value());
    auto second = queue_input_text(*input, stamp, key_text('C', false));
    EXPECT_TRUE(second.has_value());
    EXPECT_EQ(input->waiting_sends->load(), 2u);
    first.reset();
    second.reset();
    EXPECT_EQ(input->waiting_sends->load(), 0u);
    {
        auto kept = input->pending_move->lock();
        ASSERT_TRUE(kept && **kept);
        EXPECT_EQ((**kept)->text, move_text(0.7));
    }
    sim::input_world()->send_stalled = false;
}

// The intake runs on the runtime's threads: a key that finds the queue full waits without holding its thread,
// so other tasks go on, and every key arrives once and in order when the desktop catches up.
TEST_F(InputThreadTest, AFullQueueHoldsNoRuntimeThreadAndLosesOrReordersNoKey) {
    sim::input_world()->send_stalled = true;
    queue_now({key_text('A', true)});
    while (sim::input_world()->stalled_sends == 0) std::this_thread::yield();
    std::vector<std::string> keys;
    for (char c = 'B'; c < 'B' + 20; ++c) {
        keys.push_back(key_text(c, true));
        keys.push_back(key_text(c, false));
    }
    asio::io_context runtime;  // one thread: a blocked handler would block everything on it
    std::promise<void> handled, served;
    auto handler = [&]() -> asio::awaitable<void> {
        for (auto& text : keys) {
            auto wait = queue_input_text(*input, stamp, text);
            if (wait) co_await std::move(*wait);
        }
        handled.set_value();
    };
    asio::co_spawn(runtime, handler(), asio::detached);
    asio::post(runtime, [&] { served.set_value(); });
    std::thread runtime_thread([&] { runtime.run(); });

    // A generous bound only turns a blocked runtime into a failure instead of a hang.
    const bool other_task_ran =
        served.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(other_task_ran) << "the full queue held the runtime's only thread";
    EXPECT_GT(input->waiting_sends->load(), 0u);
    sim::input_world()->send_stalled = false;
    runtime_thread.join();
    handled.get_future().get();
    finish();

    std::vector<std::string> expected{"Av"};
    for (char c = 'B'; c < 'B' + 20; ++c) {
        expected.push_back(std::string(1, c) + "v");
        expected.push_back(std::string(1, c) + "^");
    }
    EXPECT_EQ(sent_summary(), expected);
}

TEST_F(InputThreadTest, TextsForAThreadThatEndedAreDroppedWithoutWaiting) {
    sim::input_world()->send_stalled = true;
    queue_now({key_text('A', true)});
    while (sim::input_world()->stalled_sends == 0) std::this_thread::yield();
    std::vector<std::string> keys;
    for (int i = 0; i < 34; ++i) keys.push_back(key_text('K', i % 2 == 0));
    asio::io_context runtime;
    bool handled = false;
    auto handler = [&]() -> asio::awaitable<void> {
        for (auto& text : keys) {
            auto wait = queue_input_text(*input, stamp, text);
            if (wait) co_await std::move(*wait);
        }
        handled = true;
    };
    asio::co_spawn(runtime, handler(), asio::detached);
    while (input->waiting_sends->load() == 0) runtime.run_one();  // the handler runs until a key waits for room
    input->stop->store(true);
    sim::input_world()->send_stalled = false;
    input->handle.join();  // the thread ends at its next turn, dropping what is queued
    runtime.run();         // the waiting key learns the thread is gone
    EXPECT_TRUE(handled);
    queue_now({key_text('Z', true)});
    EXPECT_EQ(sent_summary(), (std::vector<std::string>{"Av"}));
}

}  // namespace
}  // namespace quill::input
