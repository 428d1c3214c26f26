#pragma once
// The last direct-or-relay decision of any viewer session: 0 none yet, 1 direct, 2 relay. Never reset.

#include <atomic>
#include <cstdint>

namespace quill::state {

inline std::atomic<std::uint8_t> CONNECTION_MODE{0};

}  // namespace quill::state
