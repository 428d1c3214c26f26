#pragma once
// The two ways of taking a picture of one screen (desktop duplication and screen copying), and the cursor record
// that goes with a picture. The picture loops decide when to use which; the door and the desktop actions take the
// first screen through capture_first_screen and cursor_on_first_screen.

#include "base/error.hpp"
#include "platform/duplication.hpp"
#include "state/input_area.hpp"
#include "video/cursor_state.hpp"
#include "video/screen_list.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quill::video {

using Clock = std::chrono::steady_clock;

// One captured BGRA picture, rows from the top, exactly 4 x width x height bytes.
struct ScreenPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

inline constexpr std::int32_t LARGEST_PICTURE_WIDTH = 7680;
inline constexpr std::int32_t LARGEST_PICTURE_HEIGHT = 4320;

using platform::AcquireKind;
using platform::AcquireOutcome;
using platform::DesktopDuplication;

base::Result<std::unique_ptr<DesktopDuplication>> open_desktop_duplication(const Screen& screen);

// "Quill capture format is DXGI_FORMAT(n); expected BGRA" for a frame that is not BGRA; nothing for BGRA.
std::string format_warning(std::uint32_t format);

// A copy of the rectangle: "picture is too large" beyond 7680 x 4320; a side below 1 counts as 1.
base::Result<ScreenPicture> gdi_screen_copy(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
// The same into `into`, reusing its pixel buffer (a loop copying again and again keeps one); on an error `into`
// holds no picture (its sizes are 0).
base::Result<void> gdi_screen_copy(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                                   ScreenPicture& into);

// Rows [top, top + rows) of that rectangle's copy into `into`, under the same rules for the whole rectangle (its
// size limit; a side below 1 counts as 1): a screen read a band at a time needs no buffer of its whole size.
// Rows past the bottom are not asked for.
base::Result<void> gdi_screen_copy_rows(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                                        std::uint32_t top, std::uint32_t rows, ScreenPicture& into);

// The first screen of the list; "no screen" when there is none.
base::Result<ScreenPicture> capture_first_screen();

// The part of a picture loop's watch state that size disagreements are logged in.
struct CopyProblems {
    bool problem_logged = false;
    std::uint32_t problems = 0;
};

// Logs "Quillrest: screen copy is WxH, capture is WxH" once until problem_logged is cleared.
void note_copy_size_mismatch(CopyProblems& record, std::uint32_t copy_width, std::uint32_t copy_height,
                             std::uint32_t capture_width, std::uint32_t capture_height);

// Stores a cursor observation: a move of less than 0.001 with the same visibility and size is dropped, and
// visible changes are counted at most once per 8 ms (a change within 8 ms of the last counted one is settling).
void set_cursor_state(CursorState& cursor, bool on, double x, double y, std::int32_t px, std::int32_t py,
                      std::int32_t width, std::int32_t height, Clock::time_point now = Clock::now());

// A reader's turn: a settling change at least 8 ms old is counted now. Returns the fields as they then stand;
// nothing when the lock is poisoned.
std::optional<CursorFields> read_cursor_state(CursorState& cursor, Clock::time_point now = Clock::now());

// The cursor from the system's pointer position over the screen rectangle; a failing position stores nothing.
void update_cursor_from_system(CursorState& cursor, std::uint32_t capture_width, std::uint32_t capture_height,
                               const state::AreaRect& screen, Clock::time_point now = Clock::now());

// The cursor from a duplicated frame's pointer facts (the staging size as the capture size); a frame without a
// pointer update reads the system's position instead.
void cursor_from_duplicated_frame(CursorState& cursor, const AcquireOutcome& outcome, std::uint32_t capture_width,
                                  std::uint32_t capture_height, const state::AreaRect& screen,
                                  Clock::time_point now = Clock::now());

struct FirstScreenCursor {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t dx = 0;  // the pointer's offset from the first screen's top-left corner
    std::int32_t dy = 0;
    friend bool operator==(const FirstScreenCursor&, const FirstScreenCursor&) = default;
};

// The first screen's size and the pointer's offset from its corner; zeros without a screen.
FirstScreenCursor cursor_on_first_screen();

}  // namespace quill::video
