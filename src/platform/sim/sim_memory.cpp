#include "platform/sim/sim_memory.hpp"

#include "base/output.hpp"

#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace quill::platform::sim {
namespace {

std::mutex sim_memory_mutex;
std::int64_t drawing_bytes = 0;
std::int64_t encoder_bytes = 0;

std::int64_t allocated_bytes_now() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// The fill is the allocator's own (M_PERTURB), for the whole process: on while any count is.
std::mutex fill_mutex;
int fill_users = 0;
constexpr int FILL_BYTE = 0x5a;

}  // namespace

void note_sim_memory(SimMemoryKind kind, std::int64_t delta) {
    std::int64_t drawing = 0, encoder = 0;
    {
        std::lock_guard lock(sim_memory_mutex);
        (kind == SimMemoryKind::drawing ? drawing_bytes : encoder_bytes) += delta;
        drawing = drawing_bytes;
        encoder = encoder_bytes;
    }
    // Only a test copy says it (a benchmark reads it); unit tests keep their output as it was.
    static const bool say = std::getenv("QUILLREST_TEST_PORT") != nullptr;
    if (!say) return;
    base::err_line(fmt::format("Quillrest simulated desktop: {} bytes for drawing, {} bytes for its hardware encoder",
                               drawing, encoder));
}

AllocationCount::AllocationCount() {
    {
        std::lock_guard lock(fill_mutex);
        if (fill_users++ == 0) mallopt(M_PERTURB, FILL_BYTE);
    }
    start_ = allocated_bytes_now();
}

AllocationCount::~AllocationCount() {
    std::lock_guard lock(fill_mutex);
    if (--fill_users == 0) mallopt(M_PERTURB, 0);
}

std::int64_t AllocationCount::bytes() const { return std::max<std::int64_t>(allocated_bytes_now() - start_, 0); }

}  // namespace quill::platform::sim
