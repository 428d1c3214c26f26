// The socket side of a candidate: its close and its sends.

#include "ice/candidate/candidate.hpp"
#include "ice/candidate/candidate_pair.hpp"
#include "ice/net/packet_conn.hpp"
#include "ice/turn/turn_client.hpp"

namespace kestrune {

namespace asio = boost::asio;

asio::awaitable<Result<void>> CandidateBase::close() {
    std::optional<quill::base::async::CloseSignal> sender;
    {
        std::lock_guard lock(closed_signal_->mutex);
        sender.swap(closed_signal_->sender);
    }
    if (!sender) co_return IceErrorKind::ErrClosed;
    sender->close();
    // A relay candidate gives its allocation back before its relayed connection goes.
    if (relay_client_) {
        auto closed = co_await relay_client_->close();
        (void)closed;  // an allocation not given back ends at its lifetime
    }
    if (conn_) {
        auto closed = co_await conn_->close();
        (void)closed;  // a socket that will not close is gone for us all the same
    }
    co_return Result<void>{};
}

asio::awaitable<Result<std::size_t>> CandidateBase::write_to(std::span<const std::uint8_t> bytes,
                                                             const CandidateBase& destination,
                                                             quill::base::async::Clock& clock) {
    std::size_t count = 0;
    if (conn_) {
        auto sent = co_await conn_->send_to(bytes, destination.addr());
        if (!sent) co_return to_ice_error(sent.error());
        count = *sent;
    }
    seen(true, clock.now());
    co_return count;
}

asio::awaitable<Result<std::size_t>> CandidatePair::write(std::span<const std::uint8_t> bytes,
                                                          quill::base::async::Clock& clock) const {
    co_return co_await local->write_to(bytes, *remote, clock);
}

}  // namespace kestrune
