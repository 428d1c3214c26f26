#pragma once
// Loopback capture of whatever plays on the default output device, as 48 kHz stereo 32-bit float in shared
// mode, polled one packet at a time.

#include "base/error.hpp"

#include <cstddef>
#include <memory>

namespace quill::platform {

inline constexpr std::size_t LOOPBACK_RATE = 48'000;
inline constexpr std::size_t LOOPBACK_CHANNELS = 2;

struct LoopbackPacket {
    std::size_t frames = 0;  // 0: no packet waits yet
    bool silent = false;     // the packet is flagged silent: its samples are to be taken as zeros
};

class LoopbackCapture {
public:
    virtual ~LoopbackCapture() = default;  // stops the capture and lets the device go
    // The next packet's samples, left and right interleaved, copied into `samples` (room for `max_frames`
    // frames). An error when the read fails, or when the packet has more frames than that (it is released).
    virtual base::Result<LoopbackPacket> read_packet(float* samples, std::size_t max_frames) = 0;
};

// Finds the default output device and starts its loopback capture with a 20 ms buffer; the failing step's error.
base::Result<std::unique_ptr<LoopbackCapture>> open_loopback_capture();

// Makes the calling thread ready to capture (COM's multithreaded apartment) until the returned hold goes.
std::shared_ptr<void> enter_sound_thread();

}  // namespace quill::platform
