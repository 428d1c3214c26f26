#pragma once
// What one viewer's peer session starts with, and the queues that join it to the website session.

#include "base/async/channel.hpp"
#include "state/ice_server.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quill::state {

// Queues of texts between a peer session and its website session. Never full: neither side waits for the other.
using TextSender = base::async::Sender<std::string>;
using TextReceiver = base::async::Receiver<std::string>;
std::pair<TextSender, TextReceiver> make_text_queue();

// How a session reaches past the local network. Held only in memory.
enum class MappingMode : std::uint8_t {
    test_only,        // a test viewer on this computer: no STUN, no relays
    router_forwards,  // a router mapping forwards udp_port to us
    unmapped,         // no router mapping
};

struct PeerSessionSettings {
    std::vector<std::string> stun_urls;
    MappingMode mapping_mode = MappingMode::test_only;
    std::uint16_t udp_port = 0;
    std::optional<std::string> external_address;
    bool relay_allowed = false;
    std::vector<IceServer> relay_servers;
    TextReceiver inbound;   // the viewer's signalling
    TextSender outbound;    // texts for the viewer
    bool test_mode = false;
};

}  // namespace quill::state
