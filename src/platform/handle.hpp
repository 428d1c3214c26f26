#pragma once
// An operating-system handle as the portable code sees it: a HANDLE on Windows, a file descriptor in the sim.

#include <cstdint>

namespace quill::platform {

struct NativeHandle {
    std::intptr_t value = -1;
    bool valid() const { return value != -1; }
    friend bool operator==(NativeHandle, NativeHandle) = default;
};

void close_handle(NativeHandle h);

}  // namespace quill::platform
