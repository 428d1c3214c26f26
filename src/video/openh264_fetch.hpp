#pragma once
// The network exchange of the OpenH264 download: one HTTPS GET per connection to the codec vendor's download
// host, the whole reply read until the server closes, at most three redirects on that host, all under one
// deadline, on a thread and io_context of its own.

#include "video/annex_b.hpp"
#include "video/fetch_reply.hpp"

#include "base/bytes.hpp"
#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>

namespace quill::video {

inline constexpr std::string_view OPENH264_DOWNLOAD_HOST = "ciscobinary.openh264.org";
inline constexpr std::uint16_t OPENH264_DOWNLOAD_PORT = 443;

// Where the fetch goes: the host (its name is the TLS server name and the redirect rule's host) and the port.
struct FetchHost {
    std::string host;
    std::uint16_t port = OPENH264_DOWNLOAD_PORT;
    // PEM certificates trusted beside the compiled-in roots; only a test copy names any.
    std::string extra_roots_pem;
};

// The HTTP exchange with redirects: the body of the final 200 reply.
base::Result<Bytes> fetch_openh264_http(const FetchHost& host, const std::string& path, std::size_t max_body,
                                        std::chrono::steady_clock::time_point deadline);

// Starts the "openh264-https" thread (not joined) that fetches the path with a 40 second deadline and sets the
// promise; false when the thread cannot be started.
bool start_openh264_fetch(std::promise<base::Result<Bytes>> result, FetchHost host, std::string path,
                          std::size_t max_body);

}  // namespace quill::video
