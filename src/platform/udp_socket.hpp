#pragma once
// What every UDP socket of the program needs from the system before it is used.

#include <cstdint>

namespace quill::platform {

// Readies a freshly opened UDP socket (the system's handle). On Windows an ICMP port-unreachable for an earlier
// datagram otherwise fails the socket's next receive with a connection reset, which would end a receive loop over
// nothing: this switches that report off. Elsewhere it does nothing. Gives 0, or the system's error code.
std::uint32_t prepare_udp_socket(std::intptr_t native_handle);

}  // namespace quill::platform
