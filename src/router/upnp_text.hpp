#pragma once
// Readers of what a gateway sends back: the SSDP reply, the HTTP reply's body, one XML element's text and the
// control URL in a device description. Pure functions over text, so a hostile gateway is a matter of input only.

#include <optional>
#include <string>
#include <string_view>

namespace quill::router {

// The LOCATION header value of an SSDP reply (the first non-empty one, the name in any case, the value trimmed).
// The bytes are read as UTF-8, ill-formed bytes replaced.
std::optional<std::string> ssdp_location(std::string_view reply);

// The text after the first blank line of an HTTP reply (ill-formed UTF-8 replaced); none without one. The status
// line is not looked at: callers judge the body.
std::optional<std::string> http_reply_body(std::string_view reply);

// The trimmed text between the first "<" + tag, the ">" after it and the following "</" + tag + ">"; none when a
// piece is missing or the text is empty.
std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag);

// The absolute control URL of the WAN connection service (WANIPConnection, else WANPPPConnection) that the
// device description at `description_url` names; none when there is no such service or URL.
std::optional<std::string> find_control_url(std::string_view description_url, std::string_view description);

}  // namespace quill::router
