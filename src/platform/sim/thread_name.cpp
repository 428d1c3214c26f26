#include "platform/thread_name.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>

namespace quill::platform {

void name_this_thread(std::string_view name) noexcept {
    // The kernel keeps 15 bytes and a NUL, and refuses a longer name outright: cut it instead.
    constexpr std::size_t MOST = 15;
    char kept[MOST + 1] = {};
    name.copy(kept, std::min(name.size(), MOST));
    (void)pthread_setname_np(pthread_self(), kept);  // a thread without its name runs the same
}

}  // namespace quill::platform
