#pragma once
// The UPnP client's network steps. All blocking, with standard sockets and deadlines: callers run them on the
// blocking pool (or on the console's control thread), never on a runtime task.

#include <chrono>
#include <optional>
#include <string>

namespace quill::router {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// How long one request to the router may take.
inline constexpr std::chrono::seconds REQUEST_DEADLINE{3};
// Replies are read in chunks of this size until more than MAX_REPLY_BYTES have arrived.
inline constexpr std::size_t REPLY_CHUNK_BYTES = 2048;
inline constexpr std::size_t MAX_REPLY_BYTES = 65536;

// The time until the deadline; none when nothing is left.
std::optional<Clock::duration> time_left(Deadline deadline);

// One SSDP search for an Internet gateway: within 2 s, the LOCATION of the first reply whose LOCATION is an
// http:// URL naming the address the reply came from, or none. Other replies are passed over with a line on
// standard error.
std::optional<std::string> ssdp_discover();

// One HTTP request (one connection) to an http:// URL; the reply's body, or none on any failure, on a reply
// without a header/body separator, or when the deadline passes first (a host name's resolution included). The
// status line is not judged.
std::optional<std::string> soap_post(const std::string& url, const std::string& method,
                                     const std::optional<std::string>& action, const std::optional<std::string>& body,
                                     Deadline deadline);

// This computer's IPv4 address on the interface that leads to the Internet, or none. Sends nothing.
std::optional<std::string> local_lan_address();

}  // namespace quill::router
