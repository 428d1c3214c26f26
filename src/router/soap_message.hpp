#pragma once
// The texts the UPnP client sends: SOAP bodies of the WAN connection service's actions and the HTTP request that
// carries them, and the split of an http:// URL into where to connect and what to ask for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::router {

inline constexpr std::string_view SERVICE_TYPE = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr std::string_view MAPPING_DESCRIPTION = "Quillrest";
inline constexpr std::uint32_t LEASE_SECONDS = 3600;

// The SOAPAction header value of one action of the service.
std::string soap_action(std::string_view action);

std::string add_port_mapping_body(std::uint16_t port, std::string_view lan_address);
std::string get_external_ip_address_body();
std::string delete_port_mapping_body(std::uint16_t port);
std::string get_generic_port_mapping_entry_body(unsigned index);

// A reply body counts as accepted unless it carries a SOAP Fault.
bool soap_accepted(const std::optional<std::string>& body);

struct HttpTarget {
    std::string host;
    std::uint16_t port = 80;
    std::string authority;  // host[:port] as the URL wrote it, for the Host header
    std::string path;       // begins with "/"
};

// Only http:// is spoken; anything else, or a port that is not a 16-bit decimal, gives none.
std::optional<HttpTarget> split_http_url(std::string_view url);

// The whole request: one per connection, so "Connection: close".
std::string http_request_text(std::string_view method, const HttpTarget& target,
                              const std::optional<std::string>& action, const std::optional<std::string>& body);

}  // namespace quill::router
