#pragma once
// What the simulated desktop itself holds in memory: its drawing (the stand-in staging texture of duplication) and
// its stand-in hardware encoder (OpenH264 inside, and its picture buffers). A real computer keeps these in the
// graphics driver and the encoder, so a measure of the program's own memory takes them out. Each change of the
// total is logged as "Quillrest simulated desktop: {} bytes for drawing, {} bytes for its hardware encoder".

#include <cstdint>

namespace quill::platform::sim {

enum class SimMemoryKind { drawing, encoder };

// Moves the count of `kind` on by `delta` bytes (negative when given back) and logs the totals.
void note_sim_memory(SimMemoryKind kind, std::int64_t delta);

// A holder's share: set to what it holds now, and given back when it goes.
class SimMemoryShare {
public:
    explicit SimMemoryShare(SimMemoryKind kind) : kind_(kind) {}
    ~SimMemoryShare() { set(0); }
    SimMemoryShare(const SimMemoryShare&) = delete;
    SimMemoryShare& operator=(const SimMemoryShare&) = delete;
    void set(std::int64_t bytes) {
        if (bytes == held_) return;
        note_sim_memory(kind_, bytes - held_);
        held_ = bytes;
    }

private:
    SimMemoryKind kind_;
    std::int64_t held_ = 0;
};

// What the C library's allocator hands out, over all threads, while this lives (OpenH264's buffers, counted around
// the stand-in encoder's setup and first picture). Meanwhile the allocator fills each block it hands out, so every
// byte counted is resident: OpenH264 sets up far more than it touches (at 1080p it takes about 35 MB and touches
// about 20), and untouched bytes taken away from the resident set would leave the program's own share that much
// short.
class AllocationCount {
public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;
    // Handed out since the start, less what was given back; never below 0.
    std::int64_t bytes() const;

private:
    std::int64_t start_;
};

}  // namespace quill::platform::sim
