#include "platform/sim/sim_memory.hpp"

#include "base/output.hpp"

#include <fmt/format.h>

#include <malloc.h>

#include <cstdlib>
#include <mutex>

namespace quill::platform::sim {
namespace {

std::mutex sim_memory_mutex;
std::int64_t drawing_bytes = 0;
std::int64_t encoder_bytes = 0;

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

std::int64_t allocated_bytes_now() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

}  // namespace quill::platform::sim
