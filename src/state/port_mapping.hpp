#pragma once
// A router mapping made for the viewers: what the router reported and what was mapped.

#include <cstdint>
#include <string>

namespace quill::state {

struct PortMapping {
    std::string external_ip;      // the router's external address, as the router reported it
    std::string control_url;      // where the router takes its SOAP calls
    std::string internal_client;  // this computer's LAN IPv4 address, dotted
    std::uint16_t port = 0;       // the mapped UDP port (18741)
    friend bool operator==(const PortMapping&, const PortMapping&) = default;
};

}  // namespace quill::state
