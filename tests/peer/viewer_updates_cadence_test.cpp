// The update task's cadence on a clock the test moves 8 ms at a time, over a data channel of our own stack in
// memory: the agents text goes when the registry changes and every 250 ms while a cursor shows, the windows list
// every 250th tick that had a channel, and nothing at all before the channel is there.

#include "peer/viewer_updates.hpp"

#include "rtc/channel_inbox.hpp"

#include "base/async/runtime.hpp"
#include "base/async/with_timeout.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"

#include "channel_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace quill::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::Link;

TEST(ViewerUpdatesCadence, AgentsOnChangeAndEvery250MsWindowsEvery250thTickWithAChannel) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(link.connect());
    rtc::test::Inbox inbox(*link.viewer_channel);

    auto clock = std::make_shared<test::ManualClock>();
    std::atomic<int> tick{0};             // the tick the test is on; the builders write it into their texts
    std::atomic<std::uint64_t> changes{1};  // the registry's change counter
    std::mutex calls_lock;
    std::vector<int> windows_calls;

    UpdateSources sources;
    sources.stop = std::make_shared<std::atomic<bool>>(false);
    sources.channels = std::make_shared<ChannelSlot>();  // no channel yet
    sources.screen_state = video::new_screen_state(0);
    sources.caret_message = [](std::uint64_t&) { return std::optional<std::string>(); };
    sources.encoder_info = video::new_encoder_info();
    sources.cursor_state = video::new_cursor_state(clock->now());
    sources.agent_cursors_message = [&] {
        return AgentsText{"agents " + std::to_string(tick.load()), changes.load(), true};
    };
    sources.wins_message = [&](std::uint64_t&) {
        std::lock_guard guard(calls_lock);
        windows_calls.push_back(tick.load());
        return std::optional<std::string>("wins " + std::to_string(tick.load()));
    };
    sources.clock = clock;
    auto stop = sources.stop;
    auto channels = sources.channels;
    auto task = asio::co_spawn(link.runtime.executor(), send_viewer_updates(std::move(sources)), asio::use_future);

    // Tick k runs once the clock stands at k * 8 ms; it is over when the task begins its next sleep.
    constexpr int CHANNEL_FROM = 10, CHANGE_AT = 100, LAST = 520;
    for (int k = 0; k <= LAST; ++k) {
        tick = k;
        if (k == CHANNEL_FROM) {
            std::lock_guard guard(channels->lock);
            channels->channel = link.our_channel;
        }
        if (k == CHANGE_AT) changes = 2;
        if (k > 0) clock->advance(8ms);
        ASSERT_TRUE(test::eventually([&] { return clock->sleeps_begun() >= static_cast<std::size_t>(k) + 2; }))
            << "tick " << k;
    }
    *stop = true;
    clock->advance(8ms);
    ASSERT_EQ(task.wait_for(20s), std::future_status::ready);

    // The first send at the channel's first tick, again 250 ms (32 ticks) later, at once on a change, and from
    // the change on 250 ms after it.
    std::vector<std::string> expected;
    for (int k : {10, 42, 74, 100, 132, 164, 196, 228, 260, 292, 324, 356, 388, 420, 452, 484, 516})
        expected.push_back("agents " + std::to_string(k));
    // The 250th and 500th tick that had a channel.
    const std::vector<int> expected_windows{CHANNEL_FROM + 249, CHANNEL_FROM + 499};
    for (int k : expected_windows) expected.push_back("wins " + std::to_string(k));
    std::sort(expected.begin(), expected.end());

    std::vector<std::string> received;
    while (received.size() < expected.size()) {
        auto message = link.runtime.block_on(base::async::with_timeout(inbox.rx->receive(), 10s));
        if (!message) break;
        received.emplace_back(message->text());
    }
    // Nothing more than those.
    auto extra = link.runtime.block_on(base::async::with_timeout(inbox.rx->receive(), 500ms));
    EXPECT_FALSE(extra) << extra->text();
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, expected);
    std::lock_guard guard(calls_lock);
    EXPECT_EQ(windows_calls, expected_windows);
}

}  // namespace
}  // namespace quill::peer
