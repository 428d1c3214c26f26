#pragma once
// Desktop duplication of one screen: an open session that hands over a new desktop image only when something
// changed, with the pointer facts of each frame. The session belongs to one picture loop; dropping it releases
// everything it holds. The seam reports facts; logging, retries and copy-mode fallback live above it.

#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quill::platform {

// The screen to duplicate: where it is among the adapters and outputs, and its rectangle in desktop pixels.
struct DuplicationTarget {
    std::uint32_t adapter = 0;
    std::uint32_t output = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

enum class AcquireKind {
    PointerNotUpdated,  // a frame, and the pointer did not change
    PointerHidden,      // a frame with a pointer update; the pointer is not visible
    PointerShown,       // a frame with a pointer update; the pointer is visible
    NoNewFrame,         // the wait timed out
    Failed,             // anything else; `error` says what
};

inline constexpr std::uint32_t FORMAT_BGRA = 87;  // DXGI_FORMAT_B8G8R8A8_UNORM

struct AcquireOutcome {
    AcquireKind kind = AcquireKind::NoNewFrame;
    // Relative to the screen's top-left corner, in the duplicated picture's pixels.
    std::int32_t pointer_x = 0;
    std::int32_t pointer_y = 0;
    std::uint32_t accumulated_frames = 0;
    bool new_image = false;  // a new desktop image was copied into the caller's buffer
    std::uint32_t format = FORMAT_BGRA;  // of the copied image
    std::string error;  // Failed: "desktop duplication: ..." or "release frame: ..." and the like
};

class DesktopDuplication {
public:
    virtual ~DesktopDuplication() = default;

    // Waits at most `timeout_ms` for a frame. A new image replaces `frame` (4 x width x height bytes, BGRA rows
    // from the top); otherwise `frame` keeps the previous picture.
    virtual AcquireOutcome acquire(std::uint32_t timeout_ms, std::vector<std::uint8_t>& frame) = 0;

    // The size of the current staging copy: the screen's size (each at least 1) until the first frame.
    std::uint32_t staging_width() const { return staging_width_; }
    std::uint32_t staging_height() const { return staging_height_; }
    // How long the last frame copy took; zero when opened.
    std::chrono::nanoseconds copy_time() const { return copy_time_; }

protected:
    explicit DesktopDuplication(const DuplicationTarget& target);
    std::uint32_t staging_width_ = 1;
    std::uint32_t staging_height_ = 1;
    std::chrono::nanoseconds copy_time_{0};
};

// Opens a duplication of the screen on its adapter's device. Blocking. The error carries the system's text.
base::Result<std::unique_ptr<DesktopDuplication>> open_desktop_duplication(const DuplicationTarget& target);

// Copies `height` rows of `width` x 4 bytes from mapped memory that advances `row_pitch` bytes a row into `frame`,
// whose length becomes 4 x width x height (new bytes zero). Nothing is read when `data` is null or the height is 0.
// A pitch shorter than a row reads rows that overlap, as the memory says.
void copy_pitched_rows(const std::uint8_t* data, std::uint32_t row_pitch, std::uint32_t width, std::uint32_t height,
                       std::vector<std::uint8_t>& frame);

}  // namespace quill::platform
