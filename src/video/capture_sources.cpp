#include "video/capture_sources.hpp"

#include "base/output.hpp"
#include "platform/screen_copy.hpp"
#include "platform/screens.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quill::video {
namespace {

constexpr auto COUNT_SPACING = std::chrono::milliseconds(8);

double fraction(std::int64_t part, std::uint32_t whole) {
    return std::clamp(static_cast<double>(part) / static_cast<double>(whole), 0.0, 1.0);
}

void count_change(CursorFields& f, Clock::time_point now) {
    f.last_change = now;
    f.settling = false;
    ++f.changes;
}

}  // namespace

base::Result<std::unique_ptr<DesktopDuplication>> open_desktop_duplication(const Screen& screen) {
    return platform::open_desktop_duplication(
        platform::DuplicationTarget{screen.adapter, screen.output, screen.x, screen.y, screen.width, screen.height});
}

std::string format_warning(std::uint32_t format) {
    if (format == platform::FORMAT_BGRA) return {};
    return fmt::format("Quill capture format is DXGI_FORMAT({}); expected BGRA", format);
}

base::Result<ScreenPicture> gdi_screen_copy(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
    ScreenPicture picture;
    auto done = gdi_screen_copy(x, y, width, height, picture);
    if (!done) return done.error();
    return picture;
}

base::Result<void> gdi_screen_copy(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                                   ScreenPicture& into) {
    return gdi_screen_copy_rows(x, y, width, height, 0, static_cast<std::uint32_t>(std::max(height, 1)), into);
}

base::Result<void> gdi_screen_copy_rows(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                                        std::uint32_t top, std::uint32_t rows, ScreenPicture& into) {
    into.width = into.height = 0;
    if (width > LARGEST_PICTURE_WIDTH || height > LARGEST_PICTURE_HEIGHT) {
        return base::Error(base::ErrorKind::too_large, "picture is too large");
    }
    const auto w = static_cast<std::uint32_t>(std::max(width, 1));
    const auto h = static_cast<std::uint32_t>(std::max(height, 1));
    top = std::min(top, h - 1);
    rows = std::clamp<std::uint32_t>(rows, 1, h - top);
    // The buffer goes through the copy and comes back, so its memory is kept.
    platform::CopiedPixels copy{0, 0, std::move(into.pixels)};
    auto done = platform::copy_screen_rect(x, y + static_cast<std::int32_t>(top), w, rows, copy);
    into.pixels = std::move(copy.pixels);
    if (!done) return done.error();
    into.width = copy.width;
    into.height = copy.height;
    return {};
}

base::Result<ScreenPicture> capture_first_screen() {
    const std::vector<Screen> screens = enumerate_screens();
    if (screens.empty()) return base::Error(base::ErrorKind::not_found, "no screen");
    const Screen& first = screens.front();
    return gdi_screen_copy(first.x, first.y, first.width, first.height);
}

void note_copy_size_mismatch(CopyProblems& record, std::uint32_t copy_width, std::uint32_t copy_height,
                             std::uint32_t capture_width, std::uint32_t capture_height) {
    if (record.problem_logged) return;
    record.problem_logged = true;
    ++record.problems;
    base::err_line(fmt::format("Quillrest: screen copy is {}x{}, capture is {}x{}", copy_width, copy_height,
                               capture_width, capture_height));
}

void set_cursor_state(CursorState& cursor, bool on, double x, double y, std::int32_t px, std::int32_t py,
                      std::int32_t width, std::int32_t height, Clock::time_point now) {
    auto locked = cursor.fields().lock();
    if (!locked) return;
    CursorFields& f = **locked;
    if (f.changes != 0 && on == f.on && width == f.width && height == f.height && std::abs(x - f.x) < 0.001 &&
        std::abs(y - f.y) < 0.001) {
        return;
    }
    f.on = on;
    f.x = x;
    f.y = y;
    f.px = px;
    f.py = py;
    f.width = width;
    f.height = height;
    if (!on || now - f.last_change >= COUNT_SPACING) {
        count_change(f, now);
    } else {
        f.settling = true;
    }
}

std::optional<CursorFields> read_cursor_state(CursorState& cursor, Clock::time_point now) {
    auto locked = cursor.fields().lock();
    if (!locked) return std::nullopt;
    CursorFields& f = **locked;
    if (f.settling && now - f.last_change >= COUNT_SPACING) count_change(f, now);
    return f;
}

void update_cursor_from_system(CursorState& cursor, std::uint32_t capture_width, std::uint32_t capture_height,
                               const state::AreaRect& screen, Clock::time_point now) {
    const auto pointer = platform::pointer_position();
    if (!pointer) return;
    const auto w = static_cast<std::int32_t>(std::min<std::uint32_t>(capture_width, INT32_MAX));
    const auto h = static_cast<std::int32_t>(std::min<std::uint32_t>(capture_height, INT32_MAX));
    const std::int64_t dx = std::int64_t{pointer->x} - screen.x, dy = std::int64_t{pointer->y} - screen.y;
    if (screen.width > 0 && screen.height > 0 && dx >= 0 && dx < screen.width && dy >= 0 && dy < screen.height) {
        if (capture_width == 0 || capture_height == 0) return;
        set_cursor_state(cursor, true, fraction(dx, capture_width), fraction(dy, capture_height),
                         static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy), w, h, now);
    } else {
        set_cursor_state(cursor, false, 0, 0, 0, 0, w, h, now);
    }
}

void cursor_from_duplicated_frame(CursorState& cursor, const AcquireOutcome& outcome, std::uint32_t capture_width,
                                  std::uint32_t capture_height, const state::AreaRect& screen, Clock::time_point now) {
    const auto w = static_cast<std::int32_t>(std::min<std::uint32_t>(capture_width, INT32_MAX));
    const auto h = static_cast<std::int32_t>(std::min<std::uint32_t>(capture_height, INT32_MAX));
    switch (outcome.kind) {
        case AcquireKind::NoNewFrame:
        case AcquireKind::PointerNotUpdated:
            update_cursor_from_system(cursor, capture_width, capture_height, screen, now);
            return;
        case AcquireKind::PointerHidden:
            set_cursor_state(cursor, false, 0, 0, 0, 0, w, h, now);
            return;
        case AcquireKind::PointerShown:
            if (capture_width == 0 || capture_height == 0) return;
            set_cursor_state(cursor, true, fraction(outcome.pointer_x, capture_width),
                             fraction(outcome.pointer_y, capture_height), outcome.pointer_x, outcome.pointer_y, w, h,
                             now);
            return;
        case AcquireKind::Failed:
            return;
    }
}

FirstScreenCursor cursor_on_first_screen() {
    const std::vector<Screen> screens = enumerate_screens();
    if (screens.empty()) return {};
    const Screen& first = screens.front();
    FirstScreenCursor result{std::max(first.width, 0), std::max(first.height, 0), 0, 0};
    if (const auto pointer = platform::pointer_position()) {
        result.dx = pointer->x - first.x;
        result.dy = pointer->y - first.y;
    }
    return result;
}

}  // namespace quill::video
