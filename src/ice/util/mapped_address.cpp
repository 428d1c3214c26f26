#include "ice/util/mapped_address.hpp"

#include "ice/stun/stun_attributes.hpp"
#include "ice/stun/stun_message.hpp"

#include "base/async/with_timeout.hpp"

#include <cstdint>
#include <vector>

namespace kestrune {

namespace asio = boost::asio;

namespace {

constexpr std::size_t REPLY_BUFFER_SIZE = 1280;

bool is_binding_success(const stun::Message& m) {
    return m.type() == stun::MessageType{stun::method::BINDING, stun::StunClass::SuccessResponse};
}

// Receives until the answer to `id` comes from `server`.
asio::awaitable<Result<SocketAddress>> await_answer(std::shared_ptr<PacketConn> conn, SocketAddress server,
                                                    stun::TransactionId id) {
    std::vector<std::uint8_t> buf(REPLY_BUFFER_SIZE, 0);
    for (;;) {
        auto got = co_await conn->recv_from(buf);
        if (!got) {
            // A datagram too long for the buffer is someone else's: the server's answer to a bare request is small.
            if (got.error().kind == IoErrorKind::InvalidData) continue;
            co_return IceError::other(got.error().text());
        }
        if (got->source != server) continue;
        auto message = stun::Message::decode(stun::ByteView(buf.data(), got->count));
        if (!message || !is_binding_success(*message) || message->transaction_id() != id) continue;
        auto mapped = stun::get_xor_mapped_address(*message);
        if (!mapped) co_return stun::to_ice_error(mapped.error());
        co_return *mapped;
    }
}

}  // namespace

asio::awaitable<Result<SocketAddress>> query_mapped_address(std::shared_ptr<PacketConn> conn, SocketAddress server,
                                                            std::chrono::steady_clock::duration wait,
                                                            quill::base::async::SessionClock& clock) {
    const stun::TransactionId id = stun::new_transaction_id();
    auto request = stun::MessageBuilder(stun::MessageType{stun::method::BINDING, stun::StunClass::Request}, id).build();
    if (!request) co_return stun::to_ice_error(request.error());
    const stun::ByteView bytes = request->bytes();
    auto sent = co_await conn->send_to(bytes, server);
    if (!sent) co_return to_ice_error(sent.error());

    auto answer = await_answer(conn, server, id);
    if (wait == std::chrono::steady_clock::duration::zero()) co_return co_await std::move(answer);
    auto within = co_await quill::base::async::with_timeout(std::move(answer), wait, clock);
    if (!within) co_return IceError::other("deadline has elapsed");
    co_return std::move(*within);
}

}  // namespace kestrune
