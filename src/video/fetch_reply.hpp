#pragma once
// Reading the download host's reply: status, redirect target and body (de-chunked or cut to its length), and
// where a redirect may lead. Plain functions on bytes, apart from the connection.

#include "video/annex_b.hpp"

#include "base/bytes.hpp"
#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::video {

inline constexpr std::size_t OPENH264_MAX_BODY = 2 * 1024 * 1024;
inline constexpr std::size_t REPLY_HEAD_ALLOWANCE = 8192;
inline constexpr std::size_t MAX_DECHUNKED_BODY = 8 * 1024 * 1024;

// One reply, as far as the fetch reads it.
struct FetchReply {
    std::uint16_t status = 0;
    std::optional<std::string> location;
    Bytes body;
};

// Splits a raw reply into status, location and body (de-chunked, or cut to its length).
base::Result<FetchReply> parse_fetch_reply(base::ByteView raw);

// The next path on the download host for a redirect's location, or the error that ends the fetch.
base::Result<std::string> redirect_path(std::string_view location, std::string_view host);

}  // namespace quill::video
