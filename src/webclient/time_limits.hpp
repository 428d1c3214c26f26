#pragma once
// How long each step of reaching the website may take. A website that stalls must not hold the connect loop or a
// page request for ever; an expiry is an ordinary failure of that step.

#include <chrono>

namespace quill::webclient {

struct TimeLimits {
    // Name resolution, and the TCP connect to each address.
    std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
    // The TLS handshake, and the WebSocket handshake, each.
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);
    // An HTTP exchange ends when nothing moves for this long; a large download on a slow link still finishes.
    std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
};

}  // namespace quill::webclient
