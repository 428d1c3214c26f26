#pragma once
// Addresses of the computer's network adapters.

#include <cstdint>
#include <string>
#include <vector>

namespace quill::platform {

struct AdapterAddress {
    std::string adapter;   // the adapter's name
    std::string address;   // numeric IPv4 or IPv6 text, without a zone
    bool ipv6 = false;
    bool loopback = false;
    bool up = false;
    std::uint32_t interface_index = 0;
    std::uint8_t prefix_length = 0;  // of the address's subnet (0 when unknown)
};

std::vector<AdapterAddress> adapter_addresses();

}  // namespace quill::platform
