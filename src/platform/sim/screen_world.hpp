#pragma once
// The simulated computer's displays and pointer: the GDI monitors and the DXGI adapters and outputs that the
// screen list reads, a frame buffer of moving test content for every screen, and the mouse cursor that capture
// reads and injected input moves. Part of the world (`world()->screens`, `world()->cursor`).

#include "platform/screens.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quill::platform::sim {

struct SimMonitor {
    std::u16string device;  // more than 32 units is cut to 32 with no zero, as a full array would arrive
    EdgeRect rect;  // edges as Windows reports them
    bool info_fails = false;  // GetMonitorInfoW fails for it
};

struct SimOutput {
    std::u16string device;
    EdgeRect desktop;
    bool attached = true;
    bool desc_fails = false;  // GetDesc fails for it
};

struct SimAdapter {
    std::uint32_t flags = 0;  // 2: a software adapter
    bool desc_fails = false;  // GetDesc1 fails for it
    std::vector<SimOutput> outputs;
};

struct ScreenWorld {
    std::vector<SimMonitor> monitors;
    std::vector<SimAdapter> adapters;
    bool dxgi_fails = false;  // the DXGI factory cannot be made
    // Frame buffers keep showing one picture instead of moving on at every read.
    bool still = false;
    // Raised by every read of a moving frame; the content is a function of it.
    std::uint64_t tick = 0;
};

// One 1920x1080 screen, \\.\DISPLAY1, on adapter 0 output 0.
ScreenWorld default_screen_world();

// Scripting: a monitor and the attached output that shows it (on `adapter`, made with flags 0 when missing).
void add_sim_screen(ScreenWorld& screens, std::u16string device, std::int32_t x, std::int32_t y, std::int32_t width,
                    std::int32_t height, std::uint32_t adapter = 0);

// Ready scripts. Two screens side by side: DISPLAY1 1920x1080 at (0,0) and DISPLAY2 1280x1024 at (1920,0), outputs
// 0 and 1 of adapter 0.
ScreenWorld two_screen_world();
// A monitor that GDI reports at 125 % scaling (1536x864) over its 1920x1080 output.
ScreenWorld scaled_screen_world();

enum class SimCursorShape { Arrow, IBeam, Hand, Wait, Hidden };

struct SimCursor {
    std::int32_t x = 960;  // desktop pixels
    std::int32_t y = 540;
    SimCursorShape shape = SimCursorShape::Arrow;
    bool position_fails = false;  // GetCursorPos fails
};

// The cursor, each call taking the world's lock (do not call while holding it; write `world()->cursor` then).
SimCursor sim_cursor();
void move_sim_cursor(std::int32_t x, std::int32_t y);
void set_sim_cursor_shape(SimCursorShape shape);

// The test content of the desktop rectangle (x, y, width, height) at `tick`, as BGRA rows from the top: a fixed
// gradient with rows of text-like marks, and a box that moves across the rectangle as the tick grows. `out` is
// resized to 4 x width x height.
void draw_sim_desktop(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, std::uint64_t tick,
                      std::vector<std::uint8_t>& out);
// Only `rows` rows of that picture from `first_row` on (`out` is resized to 4 x width x rows): what a copy of a
// band of a screen shows, the same as those rows of the whole screen's copy.
void draw_sim_desktop_rows(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                           std::uint32_t first_row, std::uint32_t rows, std::uint64_t tick,
                           std::vector<std::uint8_t>& out);

// The frame buffer of a screen at that rectangle: the next moving frame (the world's tick is raised first), or
// the same picture again in still mode. Takes the world's lock briefly; draws outside it.
void read_sim_frame(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                    std::vector<std::uint8_t>& out);

}  // namespace quill::platform::sim
