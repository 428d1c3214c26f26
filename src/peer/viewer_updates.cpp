#include "peer/viewer_updates.hpp"


#include <cmath>
#include <cstdio>
#include <limits>

namespace quill::peer {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto TICK = 8ms;
constexpr auto REPEAT = 250ms;
constexpr std::uint32_t WINDOW_TICKS = 250;

std::string four_decimals(double value) {
    if (!std::isfinite(value)) value = 0;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.4f", value);
    return buffer;
}

asio::awaitable<void> send(std::shared_ptr<rtc::DataChannel> channel, std::optional<std::string> text) {
    if (!text) co_return;
    // GCC 12: named before the co_await, not built inside it
    auto sending = channel->send_text(*text);
    auto sent = co_await std::move(sending);
    (void)sent;  // a failed send is dropped; the next change is sent
}

}  // namespace

std::optional<std::string> pic_message(video::EncoderInfo& info, std::uint64_t& last_generation) {
    auto locked = info.settings().lock();
    if (!locked || (*locked)->generation == last_generation) return std::nullopt;
    last_generation = (*locked)->generation;
    return R"({"t":"pic","n":)" + std::to_string((*locked)->level) + R"(,"fps":)" + std::to_string((*locked)->fps) +
           "}";
}

std::optional<std::string> cursor_message(video::CursorState& cursor, std::uint64_t& last_counter, Clock::time_point now) {
    auto locked = cursor.fields().lock();
    if (!locked) return std::nullopt;
    auto& f = **locked;
    if (f.settling && now - f.last_change >= TICK) {
        f.last_change = now;
        f.settling = false;
        ++f.changes;
    }
    if (f.changes != last_counter) {
        last_counter = f.changes;
    } else {
        if (!f.on) return std::nullopt;
        if (now - f.last_change < REPEAT) return std::nullopt;
        f.last_change = now;
    }
    return R"({"t":"cur","on":)" + std::string(f.on ? "true" : "false") + R"(,"x":)" + four_decimals(f.x) +
           R"(,"y":)" + four_decimals(f.y) + R"(,"px":)" + std::to_string(f.px) + R"(,"py":)" +
           std::to_string(f.py) + R"(,"w":)" + std::to_string(f.width) + R"(,"h":)" + std::to_string(f.height) + "}";
}

asio::awaitable<void> send_viewer_updates(UpdateSources sources) {
    auto& clock = *sources.clock;
    const auto start = clock.now();
    auto next = start;
    std::uint64_t screens_version = 0;
    std::uint64_t caret_generation = 0;
    std::uint64_t encoder_generation = 0;
    std::uint64_t cursor_counter = 0;
    std::uint64_t agents_counter = 0;
    auto agents_time = start;
    std::uint64_t windows_hash = 0;
    std::uint32_t ticks = 0;
    for (;;) {
        co_await clock.sleep_until(next);
        // A late tick is not made up: the next one is the grid's next point in the future.
        const auto now = clock.now();
        next += TICK;
        if (next <= now) next = now + (TICK - (now - start) % TICK);
        if (sources.stop->load()) co_return;

        std::shared_ptr<rtc::DataChannel> channel;
        {
            std::lock_guard guard(sources.channels->lock);
            channel = sources.channels->channel;
        }
        if (!channel) continue;

        // Each builder runs after the send before it, so the texts of one tick go out in this order.
        // GCC 12: named before the co_await, not built inside it
        auto screens = send(channel, video::screens_message(*sources.screen_state, screens_version));
        co_await std::move(screens);
        // GCC 12: named before the co_await, not built inside it
        auto caret = send(channel, sources.caret_message(caret_generation));
        co_await std::move(caret);
        // GCC 12: named before the co_await, not built inside it
        auto picture = send(channel, pic_message(*sources.encoder_info, encoder_generation));
        co_await std::move(picture);
        // GCC 12: named before the co_await, not built inside it
        auto cursor = send(channel, cursor_message(*sources.cursor_state, cursor_counter, clock.now()));
        co_await std::move(cursor);
        AgentsText agents = sources.agent_cursors_message();
        const bool agents_due = agents.change_count != agents_counter ||
                                (agents.any_cursor && clock.now() - agents_time >= REPEAT);
        if (agents_due) {
            // GCC 12: named before the co_await, not built inside it
            auto sending = send(channel, std::move(agents.text));
            co_await std::move(sending);
            agents_counter = agents.change_count;
            agents_time = clock.now();
        }
        if (ticks < std::numeric_limits<std::uint32_t>::max()) ++ticks;
        if (ticks >= WINDOW_TICKS) {
            ticks = 0;
            // GCC 12: named before the co_await, not built inside it
            auto windows = send(channel, sources.wins_message(windows_hash));
            co_await std::move(windows);
        }
    }
}

}  // namespace quill::peer
