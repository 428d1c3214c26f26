// What a hostile download host sends: the reply reader must give a status and a body no larger than what it was
// sent (and within the de-chunked limit) or its one error, and a redirect may only lead to a path on the host.

#include "video/fetch_reply.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reply = quill::video::parse_fetch_reply(quill::base::ByteView(data, size));
    if (reply) {
        if (reply->body.size() > size || reply->body.size() > quill::video::MAX_DECHUNKED_BODY) std::abort();
        if (reply->location) {
            auto next = quill::video::redirect_path(*reply->location, "download.example");
            if (next && (!next->starts_with("/") || next->starts_with("//"))) std::abort();
        }
    } else if (reply.error().message() != "Cisco sent an incomplete reply") {
        std::abort();
    }
    auto path = quill::video::redirect_path(std::string_view(reinterpret_cast<const char*>(data), size), "Host");
    if (path && (!path->starts_with("/") || path->starts_with("//"))) std::abort();
    return 0;
}
