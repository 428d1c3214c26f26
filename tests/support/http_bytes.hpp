#pragma once
// Sends raw bytes to a loopback HTTP server and gives all it answered. Writing and reading go on together, as a
// browser's do: a server that refuses on the head answers at once and, after a while of reading what still
// comes, closes; a client that read only after its last write could lose that answer to the reset.

#include <cstdint>
#include <optional>
#include <string>

namespace quill::test {

// The bytes read until the server closed (or reset) the connection; none when it could not be reached.
std::optional<std::string> exchange_http_bytes(std::uint16_t port, const std::string& bytes);

}  // namespace quill::test
