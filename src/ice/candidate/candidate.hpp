#pragma once
// One ICE candidate. Every kind (host, server reflexive, peer reflexive, relay) is the same record with a different
// candidate type; it is always shared, by the agent's lists, the pairs, the receive loops and the WebRTC stack.

#include "ice/candidate/candidate_type.hpp"
#include "ice/ice_error.hpp"
#include "ice/util/ip_address.hpp"

#include "base/async/clock.hpp"
#include "base/async/close_signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace kestrune {

// The socket side arrives with the agent's tasks: the datagram connection a local candidate owns, and the TURN
// client behind a relay candidate. Candidates only hold them.
class PacketConn;
class TurnClient;

struct RelatedAddress {
    std::string address;
    std::uint16_t port = 0;

    // " related 192.168.1.5:18741", with its leading blank.
    std::string display() const;
    friend bool operator==(const RelatedAddress&, const RelatedAddress&) = default;
};

// What the constructors take. `network` is a text such as "udp"; empty id, zero priority and empty foundation
// mean "generate" or "compute".
struct CandidateParams {
    std::string candidate_id;
    std::string network;
    std::string address;
    std::uint16_t port = 0;
    std::uint16_t component = 0;
    std::uint32_t priority = 0;
    std::string foundation;
    std::shared_ptr<PacketConn> conn;
    TcpType tcp_type = TcpType::Unspecified;                // host candidates only
    std::string rel_addr;                                   // reflexive and relay candidates
    std::uint16_t rel_port = 0;                             // reflexive and relay candidates
    std::shared_ptr<TurnClient> relay_client;               // relay candidates only
};

// The signal that ends a local candidate's receive loop: the agent installs one when it starts the loop, and the
// candidate's close fires it. Empty before the start and after the close.
struct ClosedSignalSlot {
    std::mutex mutex;
    std::optional<quill::base::async::CloseSignal> sender;
};

class CandidateBase;
struct CandidateAccess;
using Candidate = CandidateBase;

class CandidateBase {
public:
    // Use the new_candidate_* constructors; this one only lays out the empty record.
    CandidateBase() = default;
    CandidateBase(const CandidateBase&) = delete;
    CandidateBase& operator=(const CandidateBase&) = delete;

    // "udp4 host 192.168.1.5:18741", "udp4 srflx 203.0.113.7:18741 related 192.168.1.5:18741".
    std::string display() const;
    std::string foundation() const;
    const std::string& id() const { return id_; }
    std::uint16_t component() const { return component_.load(); }
    void set_component(std::uint16_t c) { component_.store(c); }
    // When a datagram last came in or went out, on the agent's clock (liveness reads the same one, and it must not
    // follow wall-clock jumps); the clock's epoch when none has.
    std::chrono::steady_clock::time_point last_received() const;
    std::chrono::steady_clock::time_point last_sent() const;
    NetworkType network_type() const { return network_type_from_code(network_type_.load()); }
    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    std::uint32_t priority() const;
    const std::optional<RelatedAddress>& related_address() const { return related_address_; }
    CandidateType candidate_type() const { return candidate_type_; }
    TcpType tcp_type() const { return tcp_type_; }
    // The candidate line, without the "candidate:" prefix.
    std::string marshal() const;
    // The IP and port this candidate resolves to; 0.0.0.0:0 until known.
    SocketAddress addr() const;
    // Records a datagram, outbound or inbound, at `at` on the agent's clock.
    void seen(bool outbound, std::chrono::steady_clock::time_point at);
    // Same network type, kind, address text, port, tcp type and related address; id, foundation, component and
    // priority do not count.
    bool equal(const CandidateBase& other) const;
    // Re-derives the network type from the network text and the address family, and resolves to ip and the port.
    Result<void> set_ip(const IpAddress& ip);
    const std::shared_ptr<PacketConn>& get_conn() const { return conn_; }
    const std::shared_ptr<TurnClient>& relay_client() const { return relay_client_; }
    const std::string& network() const { return network_; }

    // Fires the closed signal (which ends the receive loop), then closes the connection. ErrClosed when the
    // candidate was closed before or its receive loop was never started (remote candidates).
    boost::asio::awaitable<Result<void>> close();
    // Sends the bytes through the connection to the destination's resolved address and stamps last_sent with
    // `clock`'s reading; the connection's error comes back as Util and leaves last_sent alone. Without a
    // connection: 0, still stamped.
    boost::asio::awaitable<Result<std::size_t>> write_to(std::span<const std::uint8_t> bytes,
                                                         const CandidateBase& destination,
                                                         quill::base::async::Clock& clock);
    // A shared handle on the closed-signal slot.
    std::shared_ptr<ClosedSignalSlot> get_closed_ch() const { return closed_signal_; }

    // Who reads the local candidate's socket right now: its receive loop, or a reader of the agent's connection
    // that takes the next datagram straight into its own buffer. One at a time, so datagrams keep their order.
    // Never held across a wait for the network.
    bool try_take_socket() { return !socket_taken_.exchange(true, std::memory_order_acquire); }
    void give_socket() { socket_taken_.store(false, std::memory_order_release); }

private:
    // The constructors fill the record through this.
    friend struct CandidateAccess;

    std::string id_;
    std::atomic<std::uint8_t> network_type_{0};
    CandidateType candidate_type_ = CandidateType::Unspecified;
    std::atomic<std::uint16_t> component_{0};
    std::string address_;
    std::uint16_t port_ = 0;
    std::optional<RelatedAddress> related_address_;
    TcpType tcp_type_ = TcpType::Unspecified;
    mutable std::mutex resolved_mutex_;
    SocketAddress resolved_address_;
    std::atomic<std::int64_t> last_sent_{0};      // nanoseconds of the agent's clock
    std::atomic<std::int64_t> last_received_{0};  // nanoseconds of the agent's clock
    std::shared_ptr<PacketConn> conn_;
    std::string foundation_override_;
    std::uint32_t priority_override_ = 0;
    std::string network_;
    std::shared_ptr<TurnClient> relay_client_;
    std::shared_ptr<ClosedSignalSlot> closed_signal_ = std::make_shared<ClosedSignalSlot>();
    std::atomic<bool> socket_taken_{false};
};

// The network type of a network text ("udp", "UDP", "tcp"...) and an address: ErrDetermineNetworkType unless the
// text starts with "udp" or "tcp" in any case.
Result<NetworkType> determine_network_type(std::string_view network, const IpAddress& ip);

Result<std::shared_ptr<Candidate>> new_candidate_host(CandidateParams params);
Result<std::shared_ptr<Candidate>> new_candidate_server_reflexive(CandidateParams params);
Result<std::shared_ptr<Candidate>> new_candidate_peer_reflexive(CandidateParams params);
Result<std::shared_ptr<Candidate>> new_candidate_relay(CandidateParams params);

}  // namespace kestrune
