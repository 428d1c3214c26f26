#include "ice/agent/agent_conn.hpp"

#include "ice/stun/stun_message.hpp"

namespace kestrune {

namespace asio = boost::asio;

namespace {

// At least a STUN header with the magic cookie where it belongs; the top bits are not looked at, so anything that
// could be taken for one of the agent's own checks is refused.
bool looks_like_stun(std::span<const std::uint8_t> b) {
    return b.size() >= stun::HEADER_SIZE && b[4] == 0x21 && b[5] == 0x12 && b[6] == 0xA4 && b[7] == 0x42;
}

template <class Counts>
asio::awaitable<std::shared_ptr<CandidatePair>> best_pair(AgentConn& conn, Counts counts) {
    auto guard = co_await conn.checklist.mutex.lock();
    std::shared_ptr<CandidatePair> best;
    for (const auto& p : conn.checklist.value) {
        if (!counts(*p)) continue;
        if (!best || best->priority() < p->priority()) best = p;
    }
    co_return best;
}

}  // namespace

AgentConn::AgentConn(std::shared_ptr<quill::base::async::Clock> agent_clock) : clock(std::move(agent_clock)) {}

asio::awaitable<std::shared_ptr<CandidatePair>> AgentConn::get_best_valid_candidate_pair() {
    const auto succeeded = [](const CandidatePair& p) { return p.state() == PairState::Succeeded; };
    co_return co_await best_pair(*this, succeeded);
}

asio::awaitable<std::shared_ptr<CandidatePair>> AgentConn::get_best_available_candidate_pair() {
    const auto not_failed = [](const CandidatePair& p) { return p.state() != PairState::Failed; };
    co_return co_await best_pair(*this, not_failed);
}

asio::awaitable<IoResult<void>> AgentConn::connect(SocketAddress) {
    co_return io_error_other(std::string(CONN_NOT_APPLICABLE_TEXT));
}

asio::awaitable<IoResult<std::size_t>> AgentConn::recv(std::span<std::uint8_t> buf) {
    if (done.load()) co_return io_error_other(std::string(CONN_CLOSED_TEXT));
    // The busy path: the next datagram straight from the selected pair's socket into `buf`, with no copy and no
    // trip through the receive loop; otherwise (nothing waiting, or the loop is reading) the queue as usual.
    if (receive_buffer.empty()) {
        auto pair = selected_pair.load();
        auto owner = agent.lock();
        if (pair && owner) {
            auto direct = co_await ice_read_selected_pair(*owner, *pair, buf);
            if (direct) co_return *direct;
        }
    }
    co_return co_await receive_buffer.read(buf);
}

asio::awaitable<IoResult<RecvFrom>> AgentConn::recv_from(std::span<std::uint8_t> buf) {
    auto pair = selected_pair.load();
    if (!pair) co_return io_error_other(std::string(CONN_NOT_APPLICABLE_TEXT));
    const SocketAddress source = pair->remote->addr();
    auto n = co_await recv(buf);
    if (!n) co_return n.error();
    co_return RecvFrom{*n, source};
}

asio::awaitable<IoResult<std::size_t>> AgentConn::send(std::span<const std::uint8_t> buf) {
    if (done.load()) co_return io_error_other(std::string(CONN_CLOSED_TEXT));
    // STUN on the pairs belongs to the agent's own checks.
    if (looks_like_stun(buf)) co_return io_error_other("ErrIceWriteStunMessage");
    auto pair = selected_pair.load();
    if (!pair) pair = co_await get_best_available_candidate_pair();
    if (!pair) co_return std::size_t{0};
    auto written = co_await pair->write(buf, *clock);
    if (!written) co_return io_error_other(written.error().text());
    co_return *written;
}

asio::awaitable<IoResult<std::size_t>> AgentConn::send_to(std::span<const std::uint8_t>, SocketAddress) {
    co_return io_error_other(std::string(CONN_NOT_APPLICABLE_TEXT));
}

IoResult<SocketAddress> AgentConn::local_addr() const {
    auto pair = selected_pair.load();
    if (!pair) return IoError{IoErrorKind::AddrNotAvailable, std::string(ADDR_NOT_AVAILABLE_TEXT)};
    return pair->local->addr();
}

std::optional<SocketAddress> AgentConn::remote_addr() const {
    auto pair = selected_pair.load();
    if (!pair) return std::nullopt;
    return pair->remote->addr();
}

asio::awaitable<IoResult<void>> AgentConn::close() { co_return IoResult<void>{}; }

}  // namespace kestrune
