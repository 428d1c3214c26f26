#include "router/upnp_text.hpp"

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf.hpp"

#include <algorithm>
#include <cstddef>

namespace quill::router {

namespace {

// How far past the service's first mention its controlURL may be.
constexpr std::size_t CONTROL_URL_WINDOW = 800;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Moves `end` back to the start of a UTF-8 sequence so that text[from, end) never ends inside a character.
std::size_t char_boundary_at_or_before(std::string_view text, std::size_t end) {
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

}  // namespace

std::optional<std::string> ssdp_location(std::string_view reply) {
    const std::string text = base::utf8_lossy(reply);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!base::equals_ignoring_ascii_case(base::trim(line.substr(0, colon)), "location")) continue;
        const std::string_view value = base::trim(line.substr(colon + 1));
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> http_reply_body(std::string_view reply) {
    const std::string text = base::utf8_lossy(reply);
    const std::size_t blank = text.find("\r\n\r\n");
    if (blank == std::string::npos) return std::nullopt;
    return text.substr(blank + 4);
}

std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag) {
    const std::string open = "<" + std::string(tag);
    const std::size_t at = text.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t gt = text.find('>', at);
    if (gt == std::string_view::npos) return std::nullopt;
    const std::string close = "</" + std::string(tag) + ">";
    const std::size_t end = text.find(close, gt + 1);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view inner = base::trim(text.substr(gt + 1, end - gt - 1));
    if (inner.empty()) return std::nullopt;
    return std::string(inner);
}

std::optional<std::string> find_control_url(std::string_view description_url, std::string_view description) {
    const std::string lower = base::ascii_lowered(description);
    std::size_t service = lower.find("wanipconnection");
    if (service == std::string::npos) service = lower.find("wanpppconnection");
    if (service == std::string::npos) return std::nullopt;

    // The window is cut at a character boundary, never inside a multi-byte character.
    const std::size_t end = char_boundary_at_or_before(description, std::min(description.size(), service + CONTROL_URL_WINDOW));
    const std::string_view window = description.substr(service, end - service);
    std::optional<std::string> control = xml_tag_text(window, "controlURL");
    if (!control) return std::nullopt;
    if (starts_with(*control, "http://") || starts_with(*control, "https://")) return control;

    const std::size_t scheme_end = description_url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = description_url.substr(0, scheme_end);
    const std::string_view after = description_url.substr(scheme_end + 3);
    const std::string_view host = after.substr(0, after.find('/'));
    if (host.empty()) return std::nullopt;
    if (control->front() == '/') return std::string(scheme) + "://" + std::string(host) + *control;
    // Relative to the description's folder. A description URL without a path has the host's root as its folder:
    // cutting at the last "/" there would cut into "://" and make the control text the host.
    const std::size_t last_slash = description_url.rfind('/');
    if (last_slash < scheme_end + 3) return std::string(scheme) + "://" + std::string(host) + "/" + *control;
    return std::string(description_url.substr(0, last_slash)) + "/" + *control;
}

}  // namespace quill::router
