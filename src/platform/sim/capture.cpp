// The simulated desktop's duplication, screen copy, window pictures and window state, and processor time.

#include "platform/duplication.hpp"
#include "platform/process_times.hpp"
#include "platform/screen_copy.hpp"
#include "platform/sim/capture_world.hpp"
#include "platform/sim/sim_memory.hpp"
#include "platform/sim/world.hpp"
#include "platform/window_picture.hpp"
#include "platform/window_state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace quill::platform {
namespace sim {
namespace {

std::mutex capture_mutex;
CaptureWorld the_capture_world;
WindowId next_sim_window = 0x10000;

// The tick of the screens' picture, moved on first when asked (and the screens are not still).
std::uint64_t screen_tick(bool move_on) {
    auto w = world();
    if (move_on && !w->screens.still) ++w->screens.tick;
    return w->screens.tick;
}

// Whether the latency benchmark asked for the clock mark (its environment, never a product setting).
bool clock_mark_on() {
    const char* on = std::getenv(CLOCK_MARK_ENV);
    return on != nullptr && std::strcmp(on, "1") == 0;
}

}  // namespace

std::uint32_t clock_mark_bits(std::uint64_t wall_ms) {
    const auto v = static_cast<std::uint32_t>(wall_ms & 0xFFFFFF);
    const std::uint32_t check = (v ^ (v >> 6) ^ (v >> 12) ^ (v >> 18)) & 0x3F;
    return (0b10u << 30) | (v << 6) | check;
}

void paint_clock_mark(std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                      std::uint64_t wall_ms, std::uint32_t first_row) {
    const std::uint32_t bits = clock_mark_bits(wall_ms);
    const std::uint32_t mark_rows = first_row < CLOCK_MARK_BLOCK ? CLOCK_MARK_BLOCK - first_row : 0;
    for (std::uint32_t row = 0; row < std::min(mark_rows, height); ++row) {
        for (std::uint32_t col = 0; col < std::min(CLOCK_MARK_BLOCK * 32, width); ++col) {
            const bool white = ((bits >> (31 - col / CLOCK_MARK_BLOCK)) & 1) != 0;
            std::uint8_t* p = pixels.data() + (std::size_t{row} * width + col) * 4;
            p[0] = p[1] = p[2] = white ? 0xFF : 0x00;
            p[3] = 0xFF;
        }
    }
}

CaptureWorldLock::CaptureWorldLock() : lock_(capture_mutex), world_(&the_capture_world) {}

CaptureWorldLock capture_world() { return CaptureWorldLock(); }

void reset_capture_world() {
    auto w = capture_world();
    *w = CaptureWorld{};
}

WindowId add_sim_window(SimWindow window, bool on_top) {
    auto w = capture_world();
    if (window.id == 0) window.id = next_sim_window++;
    const WindowId id = window.id;
    if (on_top) {
        w->windows.insert(w->windows.begin(), std::move(window));
    } else {
        w->windows.push_back(std::move(window));
    }
    return id;
}

namespace {

class SimDesktopDuplication final : public DesktopDuplication {
public:
    explicit SimDesktopDuplication(const DuplicationTarget& target)
        : DesktopDuplication(target), target_(target), clock_mark_(clock_mark_on()) {}

    AcquireOutcome acquire(std::uint32_t /*timeout_ms*/, std::vector<std::uint8_t>& frame) override {
        SimAcquire step;
        std::uint32_t format = FORMAT_BGRA, padding = 0, width = staging_width_, height = staging_height_;
        bool visible = true;
        {
            auto w = capture_world();
            auto& d = w->duplication;
            ++d.acquires;
            if (d.script.empty()) {
                step = d.then;
            } else {
                step = d.script.front();
                d.script.pop_front();
            }
            format = d.format;
            padding = d.row_padding;
            visible = d.pointer_visible;
            width = d.frame_size ? d.frame_size->first : static_cast<std::uint32_t>(std::max(target_.width, 1));
            height = d.frame_size ? d.frame_size->second : static_cast<std::uint32_t>(std::max(target_.height, 1));
        }
        AcquireOutcome out;
        switch (step) {
            case SimAcquire::timeout:
                out.kind = AcquireKind::NoNewFrame;
                return out;
            case SimAcquire::silent:
                screen_tick(true);
                out.kind = AcquireKind::NoNewFrame;
                return out;
            case SimAcquire::lost:
                out.kind = AcquireKind::Failed;
                out.error = "desktop duplication: Keyed mutex abandoned or access to the desktop was lost.";
                return out;
            case SimAcquire::pointer_only:
            case SimAcquire::deliver:
            case SimAcquire::release_fails:
                break;
        }
        const SimCursor cursor = world()->cursor;
        const bool moved = cursor.x != last_pointer_x_ || cursor.y != last_pointer_y_ || first_;
        first_ = false;
        last_pointer_x_ = cursor.x;
        last_pointer_y_ = cursor.y;
        const bool shown = visible && cursor.shape != SimCursorShape::Hidden;
        out.pointer_x = cursor.x - target_.x;
        out.pointer_y = cursor.y - target_.y;
        if (step == SimAcquire::pointer_only || moved) {
            out.kind = shown ? AcquireKind::PointerShown : AcquireKind::PointerHidden;
        } else {
            out.kind = AcquireKind::PointerNotUpdated;
        }
        if (step == SimAcquire::pointer_only) {
            out.accumulated_frames = 0;
            return out;
        }
        const auto started = std::chrono::steady_clock::now();
        const auto wall_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::system_clock::now().time_since_epoch())
                                                            .count());
        out.accumulated_frames = 1;
        if (width != staging_width_ || height != staging_height_ || !staging_made_) {
            staging_made_ = true;
            staging_width_ = width;
            staging_height_ = height;
            ++capture_world()->duplication.staging_made;
        }
        // The mapped texture: rows of RowPitch bytes, of which the picture uses the first 4 x width.
        const std::uint64_t tick = screen_tick(true);
        const std::uint32_t pitch = 4 * width + padding;
        if (padding == 0) {
            // Rows without padding: the desktop is drawn straight into the texture, as a real one holds one picture.
            draw_sim_desktop(target_.x, target_.y, width, height, tick, mapped_);
            if (clock_mark_) paint_clock_mark(mapped_, width, height, wall_ms);
        } else {
            draw_sim_desktop(target_.x, target_.y, width, height, tick, picture_);
            if (clock_mark_) paint_clock_mark(picture_, width, height, wall_ms);
            mapped_.assign(std::size_t{pitch} * height, 0xEE);
            for (std::uint32_t r = 0; r < height; ++r) {
                std::copy_n(picture_.data() + std::size_t{4} * width * r, std::size_t{4} * width,
                            mapped_.data() + std::size_t{pitch} * r);
            }
        }
        copy_pitched_rows(mapped_.data(), pitch, width, height, frame);
        out.format = format;
        out.new_image = true;
        copy_time_ = std::chrono::steady_clock::now() - started;
        share_.set(static_cast<std::int64_t>(picture_.capacity() + mapped_.capacity()));
        if (step == SimAcquire::release_fails) {
            out.kind = AcquireKind::Failed;
            out.new_image = false;
            out.error = "release frame: The application made a call that is invalid.";
        }
        return out;
    }

private:
    DuplicationTarget target_;
    std::vector<std::uint8_t> picture_;
    std::vector<std::uint8_t> mapped_;
    bool staging_made_ = false;
    bool clock_mark_ = false;
    sim::SimMemoryShare share_{sim::SimMemoryKind::drawing};  // the stand-in texture's memory
    bool first_ = true;
    std::int32_t last_pointer_x_ = 0;
    std::int32_t last_pointer_y_ = 0;
};

const SimWindow* find_window(const CaptureWorld& w, WindowId id) {
    for (const auto& window : w.windows) {
        if (window.id == id && window.exists) return &window;
    }
    return nullptr;
}

void fill_rect(std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height, std::int64_t left,
               std::int64_t top, std::int64_t right, std::int64_t bottom, std::uint32_t bgra) {
    left = std::max<std::int64_t>(left, 0);
    top = std::max<std::int64_t>(top, 0);
    right = std::min<std::int64_t>(right, width);
    bottom = std::min<std::int64_t>(bottom, height);
    for (std::int64_t y = top; y < bottom; ++y) {
        for (std::int64_t x = left; x < right; ++x) {
            std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
            p[0] = static_cast<std::uint8_t>(bgra);
            p[1] = static_cast<std::uint8_t>(bgra >> 8);
            p[2] = static_cast<std::uint8_t>(bgra >> 16);
            p[3] = static_cast<std::uint8_t>(bgra >> 24);
        }
    }
}

}  // namespace
}  // namespace sim

base::Result<std::unique_ptr<DesktopDuplication>> open_desktop_duplication(const DuplicationTarget& target) {
    auto w = sim::capture_world();
    auto& d = w->duplication;
    if (d.open_error) return base::Error(*d.open_error);
    ++d.opened;
    d.opened_targets.push_back(target);
    return std::unique_ptr<DesktopDuplication>(std::make_unique<sim::SimDesktopDuplication>(target));
}

base::Result<void> copy_screen_rect(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                    CopiedPixels& copy) {
    copy.width = copy.height = 0;
    bool moves = false;
    std::vector<sim::SimPaint> paints;
    {
        auto w = sim::capture_world();
        ++w->copies;
        if (w->copy_no_screen) return base::Error(base::ErrorKind::not_found, "no screen");
        if (w->copy_fails) return base::Error("the screen did not answer");
        if (w->copy_size) {
            width = w->copy_size->first;
            height = w->copy_size->second;
        }
        moves = w->copies_move;
        paints = w->paints;
    }
    // A band of a screen's rows shows those rows of the screen's picture, as a real copy of part of a screen does.
    std::int32_t screen_top = y;
    std::uint32_t screen_height = height;
    for (const sim::SimMonitor& m : sim::world()->screens.monitors) {
        if (m.rect.left == x && m.rect.right - m.rect.left == static_cast<std::int64_t>(width) && m.rect.top <= y &&
            std::int64_t{y} + height <= m.rect.bottom) {
            screen_top = m.rect.top;
            screen_height = static_cast<std::uint32_t>(m.rect.bottom - m.rect.top);
            break;
        }
    }
    const auto wall_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const auto first_row = static_cast<std::uint32_t>(y - screen_top);
    sim::draw_sim_desktop_rows(x, screen_top, width, screen_height, first_row, height, sim::screen_tick(moves),
                               copy.pixels);
    if (sim::clock_mark_on()) sim::paint_clock_mark(copy.pixels, width, height, wall_ms, first_row);
    for (const auto& paint : paints) {
        sim::fill_rect(copy.pixels, width, height, std::int64_t{paint.rect.left} - x, std::int64_t{paint.rect.top} - y,
                       std::int64_t{paint.rect.right} - x, std::int64_t{paint.rect.bottom} - y, paint.bgra);
    }
    copy.width = width;
    copy.height = height;
    return {};
}

std::optional<EdgeRect> window_rect(WindowId window) {
    auto w = sim::capture_world();
    const sim::SimWindow* found = sim::find_window(*w, window);
    if (found == nullptr || w->window_rect_fails) return std::nullopt;
    return found->rect;
}

std::optional<std::vector<std::uint8_t>> print_window_picture(WindowId window, const EdgeRect& rect) {
    auto w = sim::capture_world();
    ++w->prints;
    const auto width = static_cast<std::uint32_t>(std::max(rect.right - rect.left, 0));
    const auto height = static_cast<std::uint32_t>(std::max(rect.bottom - rect.top, 0));
    auto it = std::find_if(w->windows.begin(), w->windows.end(),
                           [&](const sim::SimWindow& s) { return s.id == window && s.exists; });
    if (it == w->windows.end() || it->print_fails) return std::nullopt;
    std::vector<std::uint8_t> pixels(std::size_t{4} * width * height);
    sim::fill_rect(pixels, width, height, 0, 0, width, height, it->bgra);
    // The windows above it, nearest last, so the topmost pop-up wins where they overlap.
    for (auto above = it; above != w->windows.begin();) {
        --above;
        if (above->process != it->process || !above->exists || !above->visible || above->cloaked) continue;
        sim::fill_rect(pixels, width, height, std::int64_t{above->rect.left} - rect.left,
                       std::int64_t{above->rect.top} - rect.top, std::int64_t{above->rect.right} - rect.left,
                       std::int64_t{above->rect.bottom} - rect.top, above->bgra);
    }
    return pixels;
}

bool window_exists(WindowId window) {
    {
        auto w = sim::capture_world();
        if (sim::find_window(*w, window) != nullptr) return true;
    }
    // The program's own banners are windows too.
    return sim::world()->open_banners.contains(window);
}

bool window_visible(WindowId window) {
    auto w = sim::capture_world();
    const sim::SimWindow* found = sim::find_window(*w, window);
    return found != nullptr && found->visible;
}

bool window_minimised(WindowId window) {
    auto w = sim::capture_world();
    const sim::SimWindow* found = sim::find_window(*w, window);
    return found != nullptr && found->minimised;
}

void restore_window(WindowId window) {
    auto w = sim::capture_world();
    for (auto& found : w->windows) {
        if (found.id == window && found.exists) found.minimised = false;
    }
}

std::optional<std::uint64_t> process_cpu_milliseconds() { return sim::capture_world()->cpu_ms; }

}  // namespace quill::platform
