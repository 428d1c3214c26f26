// What a hostile or broken website sends back to an HTTP request: the reply parser must give a status and body or
// one of its two errors, never more body than it was given, and a body it framed itself in chunks must come back
// whole.

#include "webclient/http_reply.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using quill::webclient::parse_http_reply;

char hex_digit(unsigned value) { return "0123456789abcdef"[value & 15]; }

std::string hex(std::size_t value) {
    std::string out;
    do {
        out.insert(out.begin(), hex_digit(static_cast<unsigned>(value)));
        value >>= 4;
    } while (value != 0);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    auto reply = parse_http_reply(input);
    if (reply) {
        if (reply->body.size() > input.size()) std::abort();
    } else if (reply.error().message() != "response was incomplete" &&
               reply.error().message() != "response is too large") {
        std::abort();
    }

    // The input as the body of a well-formed chunked reply, cut at the first byte's value (any size from 1).
    std::string framed = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::size_t piece = size > 0 ? std::size_t{data[0]} + 1 : 1;
    for (std::size_t at = 0; at < size; at += piece) {
        std::string_view part = input.substr(at, piece);
        framed += hex(part.size()) + ";x=y\r\n";
        framed += part;
        framed += "\r\n";
    }
    framed += "0\r\n";
    auto unframed = parse_http_reply(framed);
    if (!unframed || unframed->status != 200 || unframed->body != input) std::abort();
    return 0;
}
