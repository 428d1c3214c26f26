#include "platform/random.hpp"

#include "platform/sim/world.hpp"

#include <sys/random.h>

#include <cerrno>

namespace quill::platform {

base::Result<void> system_random(std::span<std::uint8_t> out) {
    if (sim::world()->random_fails) return base::Error("The random source of the simulated computer is switched off.");
    while (!out.empty()) {
        auto n = ::getrandom(out.data(), out.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Error::from_errno(errno);
        if (n == 0) return base::Error("getrandom gave no bytes");
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace quill::platform
