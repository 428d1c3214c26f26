#include "video/window_stream.hpp"

#include "base/named_lock.hpp"
#include "base/output.hpp"
#include "platform/thread_name.hpp"
#include "platform/window_picture.hpp"
#include "platform/window_state.hpp"
#include "video/annex_b.hpp"
#include "video/picture_scaling.hpp"
#include "video/video_switches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>

namespace quill::video {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::int32_t SMALLEST_WINDOW_SIDE = 16;

base::NamedLock<ProgramWindowCheck>& program_window_check() {
    static base::NamedLock<ProgramWindowCheck> check{"program window check", ProgramWindowCheck{}};
    return check;
}

enum class WindowCheck { ready, wait, end };

// One window check; a check that does not lead to a picture is repeated after 200 ms.
WindowCheck check_window(WindowLoopState& loop) {
    WindowStream& stream = *loop.stream;
    if (stream.stop->load() || !platform::window_exists(stream.window)) return WindowCheck::end;
    const Clock::time_point now = loop.clock->now();
    if (!platform::window_visible(stream.window) || platform::window_minimised(stream.window)) {
        loop.confirmed.reset();  // asked again at once when it comes back
        return WindowCheck::wait;
    }
    if (!loop.confirmed || now - *loop.confirmed >= 1s) {
        loop.confirmed = now;
        loop.program_window = is_program_window(stream.window);
    }
    return loop.program_window ? WindowCheck::ready : WindowCheck::wait;
}

}  // namespace

void set_program_window_check(ProgramWindowCheck check) {
    auto locked = program_window_check().lock();
    if (locked) **locked = std::move(check);
}

bool is_program_window(platform::WindowId window) {
    ProgramWindowCheck check;
    {
        auto locked = program_window_check().lock();
        if (!locked) return false;
        check = **locked;
    }
    return check && check(window);
}

std::optional<ScreenPicture> grab_window_picture(platform::WindowId window, bool render_full_content,
                                                 state::InputArea& capture_area) {
    if (!render_full_content) return std::nullopt;
    const auto rect = platform::window_rect(window);
    if (!rect) return std::nullopt;
    const std::int32_t width = static_cast<std::int32_t>(std::max<std::int64_t>(std::int64_t{rect->right} - rect->left, 0));
    const std::int32_t height = static_cast<std::int32_t>(std::max<std::int64_t>(std::int64_t{rect->bottom} - rect->top, 0));
    if (width < SMALLEST_WINDOW_SIDE || width > LARGEST_PICTURE_WIDTH || height < SMALLEST_WINDOW_SIDE ||
        height > LARGEST_PICTURE_HEIGHT) {
        return std::nullopt;
    }
    state::set_input_area(capture_area, state::AreaRect{rect->left, rect->top, width, height});
    auto pixels = platform::print_window_picture(window, *rect);
    if (!pixels || pixels->size() != std::size_t{4} * static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height)) {
        return std::nullopt;
    }
    return ScreenPicture{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), std::move(*pixels)};
}

std::optional<WindowLoopState> start_window_loop(std::shared_ptr<WindowStream> stream, base::async::Clock& clock) {
    if (!is_program_window(stream->window)) return std::nullopt;
    WindowLoopState loop;
    const Clock::time_point start = clock.now();
    loop.stream = std::move(stream);
    loop.clock = &clock;
    loop.encoder.generation = ENCODER_GENERATION.load();
    loop.last_frame = start - 2s;
    loop.last_attempt = loop.last_frame;
    loop.confirmed = start;
    loop.program_window = true;
    return loop;
}

bool window_loop_pass(WindowLoopState& loop) {
    WindowStream& stream = *loop.stream;
    const WindowCheck check = check_window(loop);
    if (check == WindowCheck::end) return false;
    if (check == WindowCheck::wait) {
        loop.clock->sleep_for(200ms);
        return true;
    }

    const unsigned level = chosen_level(*stream.picture_settings);
    const std::uint32_t fps = stream.picture_settings->fps.load() == 15 ? 15 : 30;  // 60 is not honoured here
    Clock::time_point now = loop.clock->now();
    if (now - std::max(loop.last_frame, loop.last_attempt) < milliseconds(1000 / fps)) {
        loop.clock->sleep_for(8ms);
        return true;
    }
    auto picture = grab_window_picture(stream.window, true, *stream.capture_area);
    if (!picture) {
        loop.clock->sleep_for(200ms);
        return true;
    }
    const QualityLevel& q = quality_level(level);
    const PictureSize target = target_size(picture->width, picture->height, level);
    const std::span<const std::uint8_t> pixels =
        picture_at_size(picture->pixels, picture->width, picture->height, target.width, target.height, loop.scaled);
    const std::uint32_t bitrate = static_cast<std::uint32_t>(std::uint64_t{fps} * q.bits_per_second / 30);

    auto built = loop.encoder.ensure("window", target, fps, bitrate);
    if (!built) {
        base::err_line(fmt::format("Quillrest window encode: {}", built.error().message()));
        loop.clock->sleep_for(400ms);
        return true;
    }

    now = loop.clock->now();
    const bool asked = stream.force_key_frame->exchange(false);
    const bool key_request = now - loop.last_frame > 2s || asked;
    const Clock::time_point captured_at = now;
    loop.last_attempt = now;
    auto unit = encode_picture(*loop.encoder.encoder, pixels.data(), pixels.size(), target.width, target.height,
                               key_request, false, now);
    if (!unit || unit->empty()) return true;

    const Clock::time_point done = loop.clock->now();
    auto ms = std::min<std::int64_t>(duration_cast<milliseconds>(done - loop.last_frame).count(), 40);
    if (ms <= 0) ms = 1;
    const bool key_frame = has_idr_unit(*unit);
    {
        auto slot = stream.slot->contents().lock();
        if (slot) **slot = EncodedFrame{std::move(*unit), milliseconds(ms), captured_at, key_frame};
    }
    loop.last_frame = done;
    stream.wake->notify();
    return true;
}

void window_picture_loop(std::shared_ptr<WindowStream> stream, base::async::Clock& clock) {
    auto loop = start_window_loop(std::move(stream), clock);
    if (!loop) return;
    // Only the stop flag or the window's end ends the stream; an unforeseen failure of a pass is logged.
    while (true) {
        try {
            if (!window_loop_pass(*loop)) return;
        } catch (const std::exception& e) {
            base::err_line(fmt::format("Quillrest window stream: {}", e.what()));
            loop->clock->sleep_for(200ms);
        }
    }
}

base::Result<std::thread> start_window_stream(SharedFlag stop, std::shared_ptr<PictureSettings> picture_settings,
                                              std::shared_ptr<state::InputArea> capture_area,
                                              SharedFlag force_key_frame, std::shared_ptr<FrameSlot> slot,
                                              std::shared_ptr<WakeHandle> wake, platform::WindowId window) {
    auto stream = std::make_shared<WindowStream>(WindowStream{std::move(stop), std::move(picture_settings),
                                                              std::move(capture_area), std::move(force_key_frame),
                                                              std::move(slot), std::move(wake), window});
    try {
        return base::Result<std::thread>(std::thread(platform::named_thread("quill-window", [stream]() noexcept {
            try {
                window_picture_loop(stream);
            } catch (const std::exception& e) {
                base::err_line(fmt::format("Quillrest window stream: {}", e.what()));
            } catch (...) {
                base::err_line("Quillrest window stream: the stream failed");
            }
        })));
    } catch (const std::system_error& e) {
        return base::Result<std::thread>(boost::system::in_place_error, base::Error(e.what()));
    }
}

}  // namespace quill::video
