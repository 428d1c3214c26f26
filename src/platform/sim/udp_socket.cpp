#include "platform/udp_socket.hpp"

namespace quill::platform {

// Unconnected UDP sockets on Linux never report an ICMP error on receive: nothing to switch off.
std::uint32_t prepare_udp_socket(std::intptr_t) { return 0; }

}  // namespace quill::platform
