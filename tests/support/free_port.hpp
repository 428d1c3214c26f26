#pragma once
// A loopback port for a server that a test (or the program it starts) binds a moment later. The kernel's own pick
// of a free port comes from the ephemeral range, where the next test's bind to port 0 or outgoing connection may
// take it in between (two page tests once met on one port, each reaching the other's server). So the port is drawn
// below that range, at random, and only one that binds now is returned.

#include <cstdint>

namespace quill::test {

// `type` is SOCK_STREAM or SOCK_DGRAM; the port binds on 127.0.0.1 for that type when it is returned.
std::uint16_t free_port(int type);

}  // namespace quill::test
