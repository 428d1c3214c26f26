#pragma once
// The simulated computer's capture: how desktop duplication behaves (scripted frame by frame), how screen copies
// answer, the top-level windows a window stream can show, and the process's processor time. The screens and
// their moving pictures are the screen world's (`world()->screens`); a delivered duplication frame moves the
// picture on, a screen copy shows it as it is now.

#include "platform/duplication.hpp"
#include "platform/screens.hpp"
#include "platform/ui_windows.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quill::platform::sim {

// What one acquire does.
enum class SimAcquire {
    deliver,       // a new image of the screen (the picture moves on first), the pointer reported as it is
    timeout,       // nothing changed
    pointer_only,  // a pointer update without an image (AccumulatedFrames 0)
    lost,          // fails as when access to the desktop is lost
    silent,        // times out while the picture on the screen still changes
    release_fails, // a frame is copied and ReleaseFrame fails
};

struct SimDuplication {
    // Opening fails with this text (for example the E_NOTIMPL of Wine).
    std::optional<std::string> open_error;
    // The acquires to come, in order; once used up, every acquire does `then`.
    std::deque<SimAcquire> script;
    SimAcquire then = SimAcquire::deliver;
    std::uint32_t format = FORMAT_BGRA;
    // Frames of this size instead of the screen's (a mode change the duplication sees first).
    std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size;
    std::uint32_t row_padding = 0;  // bytes of RowPitch beyond the row
    bool pointer_visible = true;

    // What the program did.
    std::size_t opened = 0;
    std::size_t acquires = 0;
    std::size_t staging_made = 0;
    std::vector<DuplicationTarget> opened_targets;
};

struct SimWindow {
    WindowId id = 0;
    std::uint32_t process = 1;
    EdgeRect rect{100, 100, 500, 400};
    std::uint32_t bgra = 0xFF3366CC;  // its colour, as B, G, R, A from the low byte
    bool exists = true;
    bool visible = true;
    bool minimised = false;
    bool cloaked = false;
    bool print_fails = false;
    // What window control reads: the title, the extended styles, the owner and the thread.
    std::u16string title;
    bool app_window = false;
    bool tool_window = false;
    bool no_activate = false;
    WindowId owner = 0;
    std::uint32_t thread = 7;
    bool maximised = false;
    // What the program did to it, in order: "minimize", "show_maximized", "restore", "place x,y,w,h", "front".
    std::vector<std::string> done;
};

// The process id of the program itself on the simulated computer; its banner windows belong to it.
inline constexpr std::uint32_t SIM_OWN_PROCESS = 4242;

// A rectangle of one colour painted over the desktop's picture, in desktop pixels.
struct SimPaint {
    EdgeRect rect;
    std::uint32_t bgra = 0xFFFFFFFF;
};

struct CaptureWorld {
    SimDuplication duplication;
    // Screen copies fail with "the screen did not answer".
    bool copy_fails = false;
    bool copy_no_screen = false;
    // Copies of this size instead of the rectangle asked for.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> copy_size;
    // Every copy moves the picture on first, as a screen that changes by itself.
    bool copies_move = false;
    // Painted over every screen copy, in order: a test changes the screen exactly where it wants.
    std::vector<SimPaint> paints;
    std::size_t copies = 0;
    // Top-level windows, the topmost first.
    std::vector<SimWindow> windows;
    bool window_rect_fails = false;
    std::size_t prints = 0;
    // Window control: the shell's desktop window, an enumeration that fails after this many windows, the image
    // path of each process (a missing one cannot be opened), SetWindowPos failing with this code (0: with none),
    // AttachThreadInput calls ("attach a b" / "detach a b"), and actions asked of windows that are not in
    // `windows` (the program's own banners among them), as "id what".
    WindowId shell_window = 0;
    std::optional<std::size_t> enumeration_fails_after;
    std::map<std::uint32_t, std::u16string> process_paths;
    std::optional<std::uint32_t> place_fails_with;
    std::vector<std::string> thread_attachments;
    std::vector<std::string> other_window_actions;
    // The process's kernel plus user time; nothing: GetProcessTimes fails.
    std::optional<std::uint64_t> cpu_ms = 0;
};

class CaptureWorldLock {
public:
    CaptureWorldLock();
    CaptureWorld* operator->() { return world_; }
    CaptureWorld& operator*() { return *world_; }

private:
    std::unique_lock<std::mutex> lock_;
    CaptureWorld* world_;
};

// The latency benchmark's clock mark: with QUILLREST_SIM_CLOCK_MARK=1 in the environment, every captured picture
// (duplication frame or screen copy) carries the wall-clock instant of its capture in its top-left corner, so a
// viewer can read back how old each shown frame is. A row of 32 square blocks of CLOCK_MARK_BLOCK pixels, white
// for 1 and black for 0, most significant bit first: 1, 0, then the low 24 bits of the Unix time in milliseconds,
// then 6 check bits (those 24 bits folded in groups of six by XOR).
inline constexpr const char* CLOCK_MARK_ENV = "QUILLREST_SIM_CLOCK_MARK";
inline constexpr std::uint32_t CLOCK_MARK_BLOCK = 16;
std::uint32_t clock_mark_bits(std::uint64_t wall_ms);
// Paints the mark over BGRA rows of `width` pixels (clipped to the picture); `first_row` is the picture's first
// row on its screen, for a band that starts lower.
void paint_clock_mark(std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                      std::uint64_t wall_ms, std::uint32_t first_row = 0);

// Locked for the caller; do not hold it across a seam call.
CaptureWorldLock capture_world();
void reset_capture_world();

// Adds a window on top of the others (or at the bottom) and returns its id.
WindowId add_sim_window(SimWindow window, bool on_top = true);

}  // namespace quill::platform::sim
