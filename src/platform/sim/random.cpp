#include "platform/random.hpp"

#include "platform/sim/world.hpp"

#include <sys/random.h>

#include <cerrno>

namespace quill::platform {

bool system_random(std::span<std::uint8_t> out) {
    if (sim::world()->random_fails) return false;
    while (!out.empty()) {
        auto n = ::getrandom(out.data(), out.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace quill::platform
