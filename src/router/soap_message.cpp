#include "router/soap_message.hpp"

#include <charconv>

namespace quill::router {

namespace {

constexpr std::string_view ENVELOPE_START =
    "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body>";
constexpr std::string_view ENVELOPE_END = "</s:Body></s:Envelope>";

std::string envelope(const std::string& action_element) {
    return std::string(ENVELOPE_START) + action_element + std::string(ENVELOPE_END);
}

}  // namespace

std::string soap_action(std::string_view action) { return std::string(SERVICE_TYPE) + "#" + std::string(action); }

std::string add_port_mapping_body(std::uint16_t port, std::string_view lan_address) {
    const std::string p = std::to_string(port);
    return envelope("<u:AddPortMapping xmlns:u=\"" + std::string(SERVICE_TYPE) +
                    "\">\n<NewRemoteHost></NewRemoteHost>\n<NewExternalPort>" + p +
                    "</NewExternalPort>\n<NewProtocol>UDP</NewProtocol>\n<NewInternalPort>" + p +
                    "</NewInternalPort>\n<NewInternalClient>" + std::string(lan_address) +
                    "</NewInternalClient>\n<NewEnabled>1</NewEnabled>\n<NewPortMappingDescription>" +
                    std::string(MAPPING_DESCRIPTION) + "</NewPortMappingDescription>\n<NewLeaseDuration>" +
                    std::to_string(LEASE_SECONDS) + "</NewLeaseDuration>\n</u:AddPortMapping>");
}

std::string get_external_ip_address_body() {
    return envelope("<u:GetExternalIPAddress xmlns:u=\"" + std::string(SERVICE_TYPE) +
                    "\">\n</u:GetExternalIPAddress>");
}

std::string delete_port_mapping_body(std::uint16_t port) {
    return envelope("<u:DeletePortMapping xmlns:u=\"" + std::string(SERVICE_TYPE) +
                    "\">\n<NewRemoteHost></NewRemoteHost>\n<NewExternalPort>" + std::to_string(port) +
                    "</NewExternalPort>\n<NewProtocol>UDP</NewProtocol>\n</u:DeletePortMapping>");
}

std::string get_generic_port_mapping_entry_body(unsigned index) {
    return envelope("<u:GetGenericPortMappingEntry xmlns:u=\"" + std::string(SERVICE_TYPE) +
                    "\">\n<NewPortMappingIndex>" + std::to_string(index) +
                    "</NewPortMappingIndex>\n</u:GetGenericPortMappingEntry>");
}

bool soap_accepted(const std::optional<std::string>& body) {
    return body.has_value() && body->find("Fault") == std::string::npos;
}

std::optional<HttpTarget> split_http_url(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || url.substr(0, scheme_end) != "http") return std::nullopt;
    const std::string_view rest = url.substr(scheme_end + 3);
    const std::size_t slash = rest.find('/');
    HttpTarget target;
    target.authority = std::string(rest.substr(0, slash));
    target.path = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
    const std::size_t colon = target.authority.find(':');
    target.host = target.authority.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string_view port_text = std::string_view(target.authority).substr(colon + 1);
        const char* first = port_text.data();
        const char* last = first + port_text.size();
        std::uint16_t port = 0;
        const auto [end, ec] = std::from_chars(first, last, port);
        // from_chars takes no sign and no blank, but stops at the first non-digit: the whole text must be digits.
        if (port_text.empty() || ec != std::errc() || end != last) return std::nullopt;
        target.port = port;
    }
    return target;
}

std::string http_request_text(std::string_view method, const HttpTarget& target,
                              const std::optional<std::string>& action, const std::optional<std::string>& body) {
    std::string text = std::string(method) + " " + target.path + " HTTP/1.1\r\nHost: " + target.authority +
                       "\r\nConnection: close\r\n";
    if (action) text += "SOAPAction: \"" + *action + "\"\r\nContent-Type: text/xml\r\n";
    const std::string content = body.value_or(std::string());
    text += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
    return text;
}

}  // namespace quill::router
