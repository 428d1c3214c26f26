#pragma once
// The mouse cursor as a viewer should see it over one picture: written by the picture loop, read by the peer
// session for its cursor message.

#include "base/named_lock.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace quill::video {

struct CursorFields {
    std::chrono::steady_clock::time_point last_change{};  // of the last counted change
    double x = 0;  // fractions (0 to 1) of the captured picture
    double y = 0;
    std::uint64_t changes = 0;
    std::int32_t px = 0;  // captured pixels from the screen's top-left corner
    std::int32_t py = 0;
    std::int32_t width = 0;  // the captured picture the fractions refer to
    std::int32_t height = 0;
    bool on = false;        // visible on this screen
    bool settling = false;  // a change within 8 ms of the last counted one, not counted yet
};

class CursorState {
public:
    explicit CursorState(std::chrono::steady_clock::time_point made)
        : fields_("cursor", CursorFields{made - std::chrono::seconds(1)}) {}
    base::NamedLock<CursorFields>& fields() { return fields_; }

private:
    base::NamedLock<CursorFields> fields_;
};

// All zero, the last change one second before `made`.
inline std::shared_ptr<CursorState> new_cursor_state(
    std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now()) {
    return std::make_shared<CursorState>(made);
}

}  // namespace quill::video
