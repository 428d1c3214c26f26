#include "platform/sim/screen_world.hpp"

#include "platform/sim/world.hpp"

#include <algorithm>

namespace quill::platform::sim {

ScreenWorld default_screen_world() {
    ScreenWorld screens;
    add_sim_screen(screens, u"\\\\.\\DISPLAY1", 0, 0, 1920, 1080);
    return screens;
}

ScreenWorld two_screen_world() {
    ScreenWorld screens;
    add_sim_screen(screens, u"\\\\.\\DISPLAY1", 0, 0, 1920, 1080);
    add_sim_screen(screens, u"\\\\.\\DISPLAY2", 1920, 0, 1280, 1024);
    return screens;
}

ScreenWorld scaled_screen_world() {
    ScreenWorld screens;
    screens.monitors.push_back(SimMonitor{u"\\\\.\\DISPLAY1", {0, 0, 1536, 864}, false});
    screens.adapters.push_back(SimAdapter{0, false, {SimOutput{u"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true, false}}});
    return screens;
}

void add_sim_screen(ScreenWorld& screens, std::u16string device, std::int32_t x, std::int32_t y, std::int32_t width,
                    std::int32_t height, std::uint32_t adapter) {
    const EdgeRect edges{x, y, x + width, y + height};
    screens.monitors.push_back(SimMonitor{device, edges, false});
    if (screens.adapters.size() <= adapter) screens.adapters.resize(adapter + 1);
    screens.adapters[adapter].outputs.push_back(SimOutput{std::move(device), edges, true, false});
}

SimCursor sim_cursor() { return world()->cursor; }

void move_sim_cursor(std::int32_t x, std::int32_t y) {
    auto w = world();
    w->cursor.x = x;
    w->cursor.y = y;
}

void set_sim_cursor_shape(SimCursorShape shape) { world()->cursor.shape = shape; }

void draw_sim_desktop(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, std::uint64_t tick,
                      std::vector<std::uint8_t>& out) {
    draw_sim_desktop_rows(x, y, width, height, 0, height, tick, out);
}

void draw_sim_desktop_rows(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                           std::uint32_t first_row, std::uint32_t rows, std::uint64_t tick,
                           std::vector<std::uint8_t>& out) {
    out.resize(std::size_t{4} * width * rows);
    // The moving box: 240x160, bouncing on a path that covers the rectangle.
    const std::uint32_t box_w = std::min<std::uint32_t>(240, width), box_h = std::min<std::uint32_t>(160, height);
    const std::uint64_t span_x = width - box_w + 1, span_y = height - box_h + 1;
    const auto bounce = [](std::uint64_t t, std::uint64_t span) {
        const std::uint64_t period = span > 1 ? 2 * (span - 1) : 1;
        const std::uint64_t p = t % period;
        return span > 1 && p >= span ? period - p : p;
    };
    const std::uint64_t bx = bounce(tick * 16, span_x), by = bounce(tick * 9, span_y);
    const std::uint8_t box_blue = static_cast<std::uint8_t>(tick * 3);
    std::uint8_t* p = out.data();
    for (std::uint32_t row = first_row; row < first_row + rows; ++row) {
        const std::int64_t dy = std::int64_t{y} + row;
        const bool text_row = (dy % 24) >= 6 && (dy % 24) < 16;
        for (std::uint32_t col = 0; col < width; ++col, p += 4) {
            const std::int64_t dx = std::int64_t{x} + col;
            std::uint8_t b = static_cast<std::uint8_t>(dx / 8), g = static_cast<std::uint8_t>(dy / 5), r = 0x50;
            // Text-like marks: short dark runs in the middle of every 24-pixel line.
            if (text_row && ((dx / 7 * 2654435761u + dy / 24 * 40503u) >> 13) % 3 == 0 && dx % 7 != 0) {
                b = g = r = 0x20;
            }
            if (col >= bx && col < bx + box_w && row >= by && row < by + box_h) {
                b = box_blue;
                g = static_cast<std::uint8_t>(0xC0 ^ ((row - by) & 0x10));
                r = 0xE0;
            }
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 0xFF;
        }
    }
}

void read_sim_frame(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                    std::vector<std::uint8_t>& out) {
    std::uint64_t tick = 0;
    {
        auto w = world();
        if (!w->screens.still) ++w->screens.tick;
        tick = w->screens.tick;
    }
    draw_sim_desktop(x, y, width, height, tick, out);
}

}  // namespace quill::platform::sim
