// The session's side of a data channel over our own stack in memory: a flood of requests larger than a channel's
// inbox is answered whole and in order (the association's reading is held, never a text dropped), files requests
// are answered beside it, a picture choice lands in the shared settings, clipboard requests land in the order
// sent, input after a clipboard write waits for it, and the end waits for every task.

#include "peer/viewer_requests.hpp"

#include "peer/files.hpp"

#include "input/injector.hpp"
#include "platform/folders.hpp"
#include "rtc/channel_inbox.hpp"
#include "platform/clipboard.hpp"
#include "platform/sim/clipboard_world.hpp"
#include "platform/sim/input_world.hpp"

#include "channel_link.hpp"
#include "support/input_desk.hpp"

#include "base/async/runtime.hpp"
#include "base/async/with_timeout.hpp"
#include "base/base64.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace quill::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

using test::Link;

// Large enough for the flood's longest texts.
rtc::SctpConfig big_messages() {
    rtc::SctpConfig config;
    config.remote_max_message_size = 262144;
    return config;
}

// A session's shares, with an input thread of its own on the test's lock.
ChannelContext session_context(input::InputLock& lock) {
    auto input = input::start_input_thread(input::share_injector(input::new_injector(state::new_input_area(), lock)));
    EXPECT_TRUE(input);
    ChannelContext context;
    if (input) context.input = std::shared_ptr<input::InputThread>(std::move(*input));
    context.input_stamp = state::new_last_input_stamp();
    context.screen_state = video::new_screen_state(0);
    context.picture_settings = video::new_picture_settings();
    context.sound_on = std::make_shared<std::atomic<bool>>(false);
    context.channels = std::make_shared<ChannelSlot>();
    context.streams = new_stream_control();
    context.main_keyframe_flag = std::make_shared<std::atomic<bool>>(false);
    context.main_limiter = std::make_shared<LockedLimiter>();
    return context;
}

// A session's request hub that has taken the session's end of a connected link, the viewer's end reading the
// replies.
class HubOnALink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(link.connect(big_messages()));
        context = session_context(desk.lock);
        ASSERT_TRUE(context.input);
        hub = make_channel_hub(context, link.runtime.executor());
        replies.emplace(*link.viewer_channel);
        adopt_data_channel(hub, link.our_channel);
    }

    Link link;
    test::InputDesk desk;
    ChannelContext context;
    std::shared_ptr<ChannelHub> hub;
    std::optional<rtc::test::Inbox> replies;
};

TEST_F(HubOnALink, AFloodLargerThanTheInboxIsAnsweredWholeAndInOrder) {
    EXPECT_EQ(context.channels->channel, link.our_channel);

    constexpr int PINGS = 600;
    auto flood = [](std::shared_ptr<rtc::DataChannel> c) -> asio::awaitable<bool> {
        for (int i = 0; i < PINGS; ++i) {
            if (i == 300) {
                // GCC 12: awaited into a local, not in the condition
                auto r = co_await c->send_text(R"({"t":"dir","id":9,"path":"this-pc"})");
                if (!r) co_return false;
                // GCC 12: awaited into a local, not in the condition
                auto q = co_await c->send_text(R"({"t":"q","n":0,"fps":60})");
                if (!q) co_return false;
            }
            // GCC 12: awaited into a local, not in the condition
            auto r = co_await c->send_text(R"({"t":"ping","n":)" + std::to_string(i) + "}");
            if (!r) co_return false;
        }
        co_return true;
    };
    auto sent = asio::co_spawn(link.runtime.executor(), flood(link.viewer_channel), asio::use_future);
    int next_pong = 0;
    bool listed = false;
    while (next_pong < PINGS || !listed) {
        auto m = replies->next(link.runtime);
        ASSERT_FALSE(m.data.empty()) << "a reply is missing after pong " << next_pong;
        const auto reply = json::parse(m.text());
        if (reply["t"] == "pong") {
            ASSERT_EQ(reply["n"], next_pong) << "out of order";
            ++next_pong;
        } else {
            EXPECT_EQ(reply["t"], "dir");
            EXPECT_EQ(reply["id"], 9);
            listed = true;
        }
    }
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(context.picture_settings->level.load(), 0);
    EXPECT_EQ(context.picture_settings->fps.load(), 60);

    // Clipboard requests run as tasks of their own yet land in the order sent: a read after three writes sees
    // the last write.
    auto clips = [](std::shared_ptr<rtc::DataChannel> c) -> asio::awaitable<bool> {
        for (int i = 0; i < 3; ++i) {
            const std::string text = i == 0 ? "one" : i == 1 ? "two" : "three";
            // GCC 12: awaited into a local, not in the condition
            auto r = co_await c->send_text(R"({"t":"clip","dir":"put","s":")" + text + R"("})");
            if (!r) co_return false;
        }
        auto r = co_await c->send_text(R"({"t":"clip","dir":"get"})");
        co_return static_cast<bool>(r);
    };
    // Every write is slow, so a read that did not wait for them would answer before they land.
    platform::sim::with_clipboard_world(
        [](platform::sim::ClipboardWorld& c) { c.on_write = [] { std::this_thread::sleep_for(50ms); }; });
    auto clipped = asio::co_spawn(link.runtime.executor(), clips(link.viewer_channel), asio::use_future);
    ASSERT_EQ(clipped.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(clipped.get());
    const auto clip = replies->next(link.runtime);
    ASSERT_FALSE(clip.data.empty()) << "the clipboard read was not answered";
    EXPECT_EQ(json::parse(clip.text())["s"], "three");
    platform::sim::reset_clipboard_world();

    link.runtime.block_on(stop_channel_hub(hub));
    EXPECT_EQ(hub->tasks.count(), 0u);
    context.input->stop_and_join();
}

// A get of a file of several pieces, each read while the chunks before it go out: its chunks come in order, hold
// the file's bytes where they belong, and only the last says so.
TEST_F(HubOnALink, AGetOfSeveralPiecesComesWholeAndInOrder) {
    std::string content(2 * FILE_PIECE + 5, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 5000);
    const auto documents = platform::known_folder(platform::KnownFolder::Documents).value();
    std::filesystem::create_directories(documents);
    std::ofstream(documents / "pieces.bin", std::ios::binary) << content;
    auto get = [](std::shared_ptr<rtc::DataChannel> c) -> asio::awaitable<bool> {
        // GCC 12: awaited into a local, not in the condition
        auto r = co_await c->send_text(R"({"t":"get","id":4,"path":"C:\\Users\\quill\\Documents\\pieces.bin"})");
        co_return static_cast<bool>(r);
    };
    auto sent = asio::co_spawn(link.runtime.executor(), get(link.viewer_channel), asio::use_future);
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(sent.get());
    const std::size_t chunks = (content.size() + FILE_CHUNK - 1) / FILE_CHUNK;
    std::string joined;
    for (std::size_t k = 0; k < chunks; ++k) {
        auto m = replies->next(link.runtime);
        ASSERT_FALSE(m.data.empty()) << "chunk " << k << " is missing";
        const auto chunk = json::parse(m.text());
        ASSERT_EQ(chunk["seq"], k) << m.text().substr(0, 200);
        EXPECT_EQ(chunk["last"], k + 1 == chunks);
        auto bytes = base::base64_decode(chunk["b64"].get<std::string>());
        ASSERT_TRUE(bytes);
        joined.append(bytes->begin(), bytes->end());
    }
    EXPECT_TRUE(joined == content);
    link.runtime.block_on(stop_channel_hub(hub));
    context.input->stop_and_join();
}

// Input texts that wait in the inbox together share one clock reading for their stamps; the reading is taken
// after they came in and a text that comes later gets a reading of its own, so a stamp never says input came
// before it did or long after (the picture loop's 160 ms and the lock's 400 ms windows count from it).
TEST_F(HubOnALink, InputStampsComeFromAReadingTakenAfterTheirTextsCame) {
    const auto start = context.input_stamp->start();
    const auto ms_at = [start](std::chrono::steady_clock::time_point t) {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
    };
    // Moves, then a ping whose answer says they have all been handled.
    const auto burst = [&](int moves, int n) {
        auto send = [](std::shared_ptr<rtc::DataChannel> c, int count, int ping) -> asio::awaitable<bool> {
            for (int i = 0; i < count; ++i) {
                // GCC 12: awaited into a local, not in the condition
                auto r = co_await c->send_text(R"({"t":"move","x":0.)" + std::to_string(i % 10) + R"(,"y":0.5})");
                if (!r) co_return false;
            }
            auto r = co_await c->send_text(R"({"t":"ping","n":)" + std::to_string(ping) + "}");
            co_return static_cast<bool>(r);
        };
        auto sent = asio::co_spawn(link.runtime.executor(), send(link.viewer_channel, moves, n), asio::use_future);
        ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
        ASSERT_TRUE(sent.get());
        const auto pong = replies->next(link.runtime);
        ASSERT_FALSE(pong.data.empty()) << "no answer to ping " << n;
        EXPECT_EQ(json::parse(pong.text())["n"], n);
    };

    const auto first_sent = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(burst(40, 1));
    const auto first_answered = std::chrono::steady_clock::now();
    ASSERT_NE(context.input_stamp->value(), 0u);
    EXPECT_GE(context.input_stamp->value() - 1, ms_at(first_sent));
    EXPECT_LE(context.input_stamp->value() - 1, ms_at(first_answered));

    // A text that comes in a few milliseconds after the first run was handled.
    while (std::chrono::steady_clock::now() < first_answered + 3ms) std::this_thread::sleep_for(1ms);
    const auto second_sent = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(burst(1, 2));
    EXPECT_GE(context.input_stamp->value() - 1, ms_at(second_sent)) << "a later text was stamped with an older reading";
    EXPECT_LE(context.input_stamp->value() - 1, ms_at(std::chrono::steady_clock::now()));

    link.runtime.block_on(stop_channel_hub(hub));
    context.input->stop_and_join();
}

// One channel's texts, each handled after the one before it ends, as the channel's task takes them.
asio::awaitable<void> handle_in_turn(std::shared_ptr<ChannelHub> hub, std::shared_ptr<ChannelOrder> order,
                                     std::vector<std::string> texts) {
    for (auto& text : texts) {
        // GCC 12: named before the co_await, not built inside it
        auto handling = handle_data_channel_message(hub, nullptr, *order, std::move(text));
        co_await std::move(handling);
    }
}

std::size_t keys_injected() {
    std::size_t keys = 0;
    for (const auto& r : platform::sim::input_world()->sent)
        if (r.kind == platform::InputRecord::Kind::keyboard) ++keys;
    return keys;
}

// A viewer that puts text on the clipboard and presses Ctrl+V at once pastes the text it put: the clipboard
// write runs as a task of its own, and the channel's input waits for it. Input with no write under way is taken
// at once, in the same step as its text.
TEST(ViewerRequests, InputAfterAClipboardWriteWaitsForTheWrite) {
    platform::sim::reset_input_world();
    platform::sim::with_clipboard_world([](platform::sim::ClipboardWorld& c) { c.text = u"old"; });
    // The write stays inside the clipboard until the test lets it go.
    std::promise<void> entered;
    std::promise<void> let_go;
    std::shared_future<void> go = let_go.get_future().share();
    platform::sim::with_clipboard_world([&](platform::sim::ClipboardWorld& c) {
        c.on_write = [&entered, go] {
            entered.set_value();
            go.wait();
        };
    });

    // The channel's task runs on this context, one step at a time, at the test's call; it never runs out of work.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    test::InputDesk desk;
    ChannelContext context = session_context(desk.lock);
    ASSERT_TRUE(context.input);
    auto hub = make_channel_hub(context, io.get_executor());
    auto order = std::make_shared<ChannelOrder>();
    bool handled = false;
    const std::vector<std::string> put_and_paste = {
        R"({"t":"clip","dir":"put","s":"new"})",          R"({"t":"key","code":"ControlLeft","down":true})",
        R"({"t":"key","code":"KeyV","down":true})",       R"({"t":"key","code":"KeyV","down":false})",
        R"({"t":"key","code":"ControlLeft","down":false})",
    };
    asio::co_spawn(io, handle_in_turn(hub, order, put_and_paste), [&handled](std::exception_ptr) { handled = true; });
    io.poll();
    entered.get_future().wait();
    io.poll();
    EXPECT_FALSE(handled) << "the paste went ahead of the clipboard write";
    EXPECT_EQ(context.input_stamp->value(), 0u) << "the paste reached the input thread before the write landed";

    let_go.set_value();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!handled && std::chrono::steady_clock::now() < give_up) io.run_one_for(100ms);
    ASSERT_TRUE(handled);
    EXPECT_EQ(platform::get_clipboard_text(), "new");
    EXPECT_NE(context.input_stamp->value(), 0u);
    while (keys_injected() < 4 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(keys_injected(), 4u);

    // The write has landed: the next input needs no wait and no other step.
    bool pressed = false;
    asio::co_spawn(io, handle_in_turn(hub, order, {R"({"t":"key","code":"KeyA","down":true})"}),
                   [&pressed](std::exception_ptr) { pressed = true; });
    io.poll();
    EXPECT_TRUE(pressed);

    platform::sim::reset_clipboard_world();
    context.input->stop_and_join();
    platform::sim::reset_input_world();
    auto stopping = asio::co_spawn(io, stop_channel_hub(hub), asio::use_future);
    while (stopping.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < give_up)
        io.run_one_for(100ms);
    EXPECT_EQ(hub->tasks.count(), 0u);
}

}  // namespace
}  // namespace quill::peer
