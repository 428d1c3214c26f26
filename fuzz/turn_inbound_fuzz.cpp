// What a hostile TURN server sends to the client: every datagram or framed message is classified without a crash,
// and the attributes the client reads from responses (error code, realm, nonce, relayed address, lifetime) decode
// or fail as values. Views handed out must lie inside the input or the decoded message.

#include "ice/stun/stun_attributes.hpp"
#include "ice/turn/turn_inbound.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

namespace stun = kestrune::stun;
namespace turn = kestrune::turn;

bool inside(quill::base::ByteView part, quill::base::ByteView whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quill::base::ByteView bytes(data, size);
    std::optional<stun::Message> holder;
    auto inbound = turn::classify_inbound(bytes, holder);
    if (auto* response = std::get_if<turn::InboundResponse>(&inbound)) {
        const auto& m = response->message;
        // The readers a response goes through: their answers are dropped, only a crash counts.
        (void)stun::get_error_code(m);
        (void)stun::get_text(m, stun::attr::REALM);
        (void)stun::get_text(m, stun::attr::NONCE);
        (void)stun::get_xor_address(m, stun::attr::XOR_RELAYED_ADDRESS);
        (void)stun::get_u32(m, stun::attr::LIFETIME);
    } else if (auto* indication = std::get_if<turn::InboundDataIndication>(&inbound)) {
        if (!holder || !inside(indication->data, holder->bytes())) std::abort();
    } else if (auto* channel = std::get_if<turn::InboundChannelData>(&inbound)) {
        if (!inside(channel->data, bytes)) std::abort();
    }
    return 0;
}
