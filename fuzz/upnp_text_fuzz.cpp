// What a hostile gateway sends back: an SSDP reply, an HTTP reply, a device description. The readers must never
// crash, never give more text than they were given, and a control URL must be http(s) or built on the
// description URL's own scheme and host.

#include "router/upnp_text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace quill::router;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Ill-formed bytes become U+FFFD (3 bytes for each byte at most).
void check_replaced_size(const std::string& out, std::string_view in) {
    if (out.size() > 3 * in.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto location = ssdp_location(input)) {
        check_replaced_size(*location, input);
        if (location->empty()) std::abort();
    }
    if (auto body = http_reply_body(input)) check_replaced_size(*body, input);

    // The first line names a tag (or is the description URL); the rest is the document.
    const std::size_t feed = input.find('\n');
    const std::string_view head = input.substr(0, feed);
    const std::string_view document = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);
    if (auto text = xml_tag_text(document, head)) {
        if (text->empty() || text->size() > document.size()) std::abort();
    }
    for (std::string_view description_url : {head, std::string_view("http://10.0.0.1:5000/dir/desc.xml")}) {
        auto control = find_control_url(description_url, document);
        if (!control) continue;
        if (starts_with(*control, "http://") || starts_with(*control, "https://")) continue;
        // Not absolute: it must be built on the description URL's own scheme and host.
        const std::size_t scheme_end = description_url.find("://");
        if (scheme_end == std::string_view::npos) std::abort();
        const std::string_view after = description_url.substr(scheme_end + 3);
        const std::string_view origin = description_url.substr(0, scheme_end + 3 + after.substr(0, after.find('/')).size());
        if (!starts_with(*control, origin)) std::abort();
    }
    return 0;
}
