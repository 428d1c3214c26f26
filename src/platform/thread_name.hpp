#pragma once
// Thread names, which debuggers, crash dumps and the system's thread lists show; and the one way a thread body
// starts: named first, then run with every exception caught, since one escaping a thread would end the process.

#include <functional>
#include <string_view>
#include <utility>

namespace quill::platform {

// Names the calling thread. Best effort: a system without the call (or a name it refuses) leaves it as it was.
// Linux keeps at most 15 bytes of a name; a longer one is cut there.
void name_this_thread(std::string_view name) noexcept;

// A thread's entry that names the thread `name` (a literal: it is kept as a view) and then runs `body` with the
// thread's arguments, swallowing whatever escapes it.
template <class Body>
auto named_thread(std::string_view name, Body body) {
    return [name, body = std::move(body)](auto&&... args) mutable noexcept {
        name_this_thread(name);
        try {
            std::invoke(body, std::forward<decltype(args)>(args)...);
        } catch (...) {
        }
    };
}

}  // namespace quill::platform
