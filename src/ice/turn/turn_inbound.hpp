#pragma once
// What one message from a TURN server is, decided without any client state: a transaction's response, relayed
// data (a Data indication or a ChannelData message), or something to drop. Kept pure so that hostile input can be
// fuzzed without a server.

#include "base/bytes.hpp"
#include "ice/stun/stun_message.hpp"
#include "ice/util/ip_address.hpp"

#include <cstdint>
#include <optional>
#include <variant>

namespace kestrune::turn {

using quill::base::ByteView;

// A success or error response; the client matches it to its request by transaction id.
struct InboundResponse {
    stun::Message message;
};

// Data a peer sent through the allocation, inside a Data indication. `data` views the message's bytes.
struct InboundDataIndication {
    SocketAddress peer;
    ByteView data;
};

// Data a peer sent on a bound channel. `data` views the given bytes.
struct InboundChannelData {
    std::uint16_t channel = 0;
    ByteView data;
};

// Requests, other indications, undecodable bytes: nothing a client acts on.
struct InboundIgnored {};

using Inbound = std::variant<InboundResponse, InboundDataIndication, InboundChannelData, InboundIgnored>;

// `bytes` must outlive the views in the result; for InboundDataIndication the view points into the message held by
// nobody, so the decoded message is handed back through `holder`.
Inbound classify_inbound(ByteView bytes, std::optional<stun::Message>& holder);

}  // namespace kestrune::turn
