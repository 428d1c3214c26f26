#pragma once
// The agent's own packet connection: what the WebRTC stack reads and writes once ICE has a path. Datagrams from
// the peer arrive on the candidates' sockets and are queued here by the receive loops; datagrams to the peer leave
// through the selected pair.

#include "ice/agent/agent_internal.hpp"
#include "ice/net/packet_buffer.hpp"
#include "ice/net/packet_conn.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace kestrune {

// The most the queued datagrams may count together while nobody reads them.
inline constexpr std::size_t AGENT_CONN_BUFFER_LIMIT = 1000000;

inline constexpr std::string_view CONN_NOT_APPLICABLE_TEXT = "Not applicable";
inline constexpr std::string_view CONN_CLOSED_TEXT = "Conn is closed";
inline constexpr std::string_view ADDR_NOT_AVAILABLE_TEXT = "Addr Not Available";

class AgentConn final : public PacketConn {
public:
    // `clock` is the agent's: a send stamps the pair's local candidate on it.
    explicit AgentConn(std::shared_ptr<quill::base::async::Clock> clock);

    const std::shared_ptr<quill::base::async::Clock> clock;

    // The agent, for a reader that takes datagrams off the selected pair's socket itself; set at the agent's
    // creation, before the connection is shared.
    std::weak_ptr<AgentInternal> agent;

    PacketBuffer receive_buffer{AGENT_CONN_BUFFER_LIMIT};
    std::atomic<std::shared_ptr<CandidatePair>> selected_pair;
    AsyncSlot<std::vector<std::shared_ptr<CandidatePair>>> checklist;
    std::atomic<bool> done{false};

    std::shared_ptr<CandidatePair> get_selected_pair() const { return selected_pair.load(); }
    // The highest-priority succeeded pair, the earliest of equals.
    boost::asio::awaitable<std::shared_ptr<CandidatePair>> get_best_valid_candidate_pair();
    // The same over every pair that has not failed.
    boost::asio::awaitable<std::shared_ptr<CandidatePair>> get_best_available_candidate_pair();

    boost::asio::awaitable<IoResult<void>> connect(SocketAddress addr) override;
    boost::asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buf) override;
    boost::asio::awaitable<IoResult<RecvFrom>> recv_from(std::span<std::uint8_t> buf) override;
    boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> buf) override;
    boost::asio::awaitable<IoResult<std::size_t>> send_to(std::span<const std::uint8_t> buf,
                                                         SocketAddress target) override;
    IoResult<SocketAddress> local_addr() const override;
    std::optional<SocketAddress> remote_addr() const override;
    // Does nothing: the connection ends only with the agent's close.
    boost::asio::awaitable<IoResult<void>> close() override;
};

}  // namespace kestrune
