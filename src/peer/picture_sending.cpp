#include "peer/picture_sending.hpp"

#include "peer/loss_window.hpp"

#include "video/picture_loop.hpp"

#include "base/output.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace quill::peer {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr const char* FAILURE_PREFIX[] = {"Quill picture: ", "Quill monitor: ", "Quill window: "};

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void discard_waiting_frames(const PicturePass& pass) {
    for (const auto& slot : pass.slots) {
        if (slot) (void)slot->take();  // dropped: the next pass takes a fresh one
    }
}

}  // namespace

std::optional<video::EncodedFrame> take_fresh_frame(video::FrameSlot& slot, std::atomic<bool>& force,
                                                    LockedLimiter& limiter, Clock::time_point now) {
    auto frame = slot.take();
    if (!frame || frame->key_frame) return frame;
    const auto age = now > frame->captured_at ? now - frame->captured_at : Clock::duration::zero();
    if (age <= 1s) return frame;
    LATENCY_STATS.stale_dropped.fetch_add(1);
    (void)request_keyframe(force, limiter, now);  // a refused request is granted later by the limiter
    return std::nullopt;
}

void grant_pending_keyframes(const std::array<std::shared_ptr<LockedLimiter>, 3>& limiters,
                             const std::array<SharedFlag, 3>& flags, Clock::time_point now) {
    for (std::size_t i = 0; i < limiters.size(); ++i) {
        if (!limiters[i] || !flags[i]) continue;
        bool granted = false;
        {
            std::lock_guard guard(limiters[i]->lock);
            granted = video::try_waiting_keyframe(limiters[i]->limiter, now);
        }
        if (granted) flags[i]->store(true);
    }
}

void log_picture_latency(std::chrono::nanoseconds since_capture, std::chrono::nanoseconds send_time,
                         Clock::time_point now) {
    auto& stats = LATENCY_STATS;
    const std::uint64_t capture_ms = whole_ms(since_capture);
    stats.since_capture_ms.fetch_add(capture_ms);
    stats.send_ms.fetch_add(whole_ms(send_time));
    stats.frames.fetch_add(1);
    std::lock_guard guard(stats.line_lock);
    const auto interval = stats.stale_dropped.load() == 0 && capture_ms <= 100 ? 5s : 1s;
    const bool due = !stats.last_line ||
                     std::chrono::duration_cast<std::chrono::seconds>(now - *stats.last_line) >= interval;
    if (!due) return;
    stats.last_line = now;
    const std::uint64_t frames = std::max<std::uint64_t>(stats.frames.exchange(0), 1);
    const std::uint64_t capture_sum = stats.since_capture_ms.exchange(0);
    const std::uint64_t send_sum = stats.send_ms.exchange(0);
    const std::uint64_t stale = stats.stale_dropped.exchange(0);
    base::err_line(fmt::format("Quillrest picture latency: {} ms since the screen was read, send {} ms, stale dropped {}",
                               capture_sum / frames, send_sum / frames, stale));
}

asio::awaitable<base::Result<void>> write_picture_sample(rtc::SampleTrack& track, const video::EncodedFrame& frame) {
    // GCC 12: named before the co_await, not built inside it
    auto writing = track.write_sample(frame.bytes, frame.duration);
    co_return co_await std::move(writing);
}

asio::awaitable<void> picture_pass(const PicturePass& pass) {
    for (;;) {
        grant_pending_keyframes(pass.limiters, pass.force_flags, Clock::now());
        if (pass.test_mode) {
            const LossStep step = loss_window_step(Clock::now());
            if (step == LossStep::discard) {
                discard_waiting_frames(pass);
                if (pass.stopping && pass.stopping()) co_return;
                asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
                boost::system::error_code ec;
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            if (step == LossStep::key_frames) {
                for (const auto& flag : pass.force_flags) {
                    if (flag) flag->store(true);
                }
                base::err_line("Quillrest test viewer: loss window ended, sending a keyframe");
            }
        }
        bool took = false;
        for (std::size_t i = 0; i < pass.slots.size(); ++i) {
            if (!pass.slots[i] || !pass.force_flags[i] || !pass.limiters[i] || !pass.tracks[i]) continue;
            auto frame = take_fresh_frame(*pass.slots[i], *pass.force_flags[i], *pass.limiters[i], Clock::now());
            if (!frame) continue;
            took = true;
            const auto since_capture = Clock::now() - frame->captured_at;
            if (frame->key_frame) {
                std::lock_guard guard(pass.limiters[i]->lock);
                pass.limiters[i]->limiter.awaiting_key_frame = false;
            }
            const auto send_start = Clock::now();
            // GCC 12: named before the co_await, not built inside it
            auto writing = write_picture_sample(*pass.tracks[i], *frame);
            auto written = co_await std::move(writing);
            if (!written) {
                base::err_line(FAILURE_PREFIX[i] + written.error().message());
                continue;
            }
            if (i != 0) continue;
            const auto sent_at = Clock::now();
            log_picture_latency(since_capture, sent_at - send_start, sent_at);
            video::MAIN_FRAMES_SENT.fetch_add(1);
            video::MAIN_BYTES_SENT.fetch_add(frame->bytes.size());
        }
        if (!took) co_return;
    }
}

}  // namespace quill::peer
