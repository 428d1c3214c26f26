#include "ice/turn/turn_inbound.hpp"

#include "ice/stun/stun_attributes.hpp"
#include "ice/turn/channel_data.hpp"

namespace kestrune::turn {

Inbound classify_inbound(ByteView bytes, std::optional<stun::Message>& holder) {
    if (bytes.empty()) return InboundIgnored{};
    // The two top bits tell the kinds apart (RFC 8656, section 12): 00 STUN, 01 ChannelData.
    if ((bytes[0] & 0xC0) == 0x40) {
        auto channel_data = decode_channel_data(bytes);
        if (!channel_data) return InboundIgnored{};
        return InboundChannelData{channel_data->channel, channel_data->data};
    }
    if (!stun::is_stun_message(bytes)) return InboundIgnored{};
    auto message = stun::Message::decode(bytes);
    if (!message) return InboundIgnored{};
    const auto type = message->type();
    if (type.klass == stun::StunClass::SuccessResponse || type.klass == stun::StunClass::ErrorResponse)
        return InboundResponse{std::move(*message)};
    if (type.klass != stun::StunClass::Indication || type.method != stun::method::DATA) return InboundIgnored{};

    holder = std::move(*message);
    auto peer = stun::get_xor_address(*holder, stun::attr::XOR_PEER_ADDRESS);
    auto data = holder->find(stun::attr::DATA);
    if (!peer || !data) return InboundIgnored{};
    return InboundDataIndication{*peer, holder->value(*data)};
}

}  // namespace kestrune::turn
