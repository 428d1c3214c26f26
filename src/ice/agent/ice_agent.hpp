#pragma once
// The ICE agent as the WebRTC stack sees it: the configuration, the handle, and the operations the stack calls on
// it through its life: create, register handlers, gather, add remote candidates, connect, restart, close.

#include "ice/agent/agent_internal.hpp"
#include "ice/agent/agent_timing.hpp"
#include "ice/agent/connection_state.hpp"
#include "ice/candidate/candidate.hpp"
#include "ice/ice_error.hpp"
#include "ice/mdns/mdns_conn.hpp"
#include "ice/net/external_ip_mapper.hpp"
#include "ice/net/network.hpp"
#include "ice/net/packet_conn.hpp"
#include "ice/url/ice_url.hpp"

#include "base/async/channel.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/session_clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {

// How UDP sockets are bound: a port range, 0 and 0 meaning any port. (The shared-socket form that serves several
// agents is never configured in this system and is not built.)
struct UdpNetwork {
    std::uint16_t port_min = 0;
    std::uint16_t port_max = 0;
};

// Handed over by value at creation. Only an absent optional takes the default; a configured zero stays zero.
struct IceAgentConfig {
    std::vector<IceUrl> server_urls;
    UdpNetwork udp_network;
    // Empty: generated at the first restart.
    std::string local_ufrag;
    std::string local_pwd;
    // The stack always passes a mode; Disabled here, so that nothing multicasts unless asked to.
    MulticastDnsMode mdns_mode = MulticastDnsMode::Disabled;
    // Empty: a generated "<uuid>.local".
    std::string mdns_host_name;
    // Empty: "0.0.0.0:5353".
    std::string mdns_dest_addr;
    std::optional<Duration> disconnected_timeout;  // 5 s
    std::optional<Duration> failed_timeout;        // 25 s
    std::optional<Duration> keepalive_interval;    // 2 s
    std::optional<Duration> host_acceptance_wait;  // 0
    std::optional<Duration> srflx_acceptance_wait;  // 500 ms
    std::optional<Duration> prflx_acceptance_wait;  // 1 s
    std::optional<Duration> relay_acceptance_wait;  // 2 s
    // Zero: 200 ms.
    Duration check_interval{};
    std::optional<std::uint16_t> max_binding_requests;  // 7
    std::vector<NetworkType> network_types = default_network_types();
    // Empty: host, srflx and relay.
    std::vector<CandidateType> candidate_types;
    bool is_controlling = false;
    bool lite = false;
    // An external IP, or an external and a local IP joined by '/'.
    std::vector<std::string> nat_1to1_ips;
    CandidateType nat_1to1_candidate_type = CandidateType::Unspecified;
    // Null: the operating system's sockets.
    std::shared_ptr<NetworkAccess> network_access;
    // Empty: every interface, every address but loopback.
    InterfaceFilter interface_filter;
    IpFilter ip_filter;
    // Our relay candidates are gathered but paired with nothing until ice_release_relay_candidates: a host that
    // first tries a direct path must not have the link come up through its relay meanwhile.
    bool hold_relay_candidates = false;
    // What the agent's timers and time stamps read: the checks' period and limits, liveness, the acceptance waits,
    // the close's wait for its tasks, the mDNS queries, and its relays' transactions and refreshes.
    std::shared_ptr<quill::base::async::SessionClock> clock = quill::base::async::steady_session_clock();
};

// The timings after the defaults: check interval zero becomes 200 ms, absent optionals their defaults.
AgentTimings ice_agent_timings(const IceAgentConfig& config);

// The most IceAgent::close waits for the agent's own tasks to end.
inline constexpr Duration AGENT_TASKS_WAIT = std::chrono::seconds(2);

// The handle. The stack reads the agent's states and closes it through its members; the operations below (its
// friends) reach the rest. Every field is fixed at creation; only the shared state behind `internal` changes
// afterwards.
class IceAgent {
public:
    IceAgent(const IceAgent&) = delete;
    IceAgent& operator=(const IceAgent&) = delete;

    ConnectionState state() const { return internal->state(); }
    GatheringState gathering_state() const { return static_cast<GatheringState>(gathering->load()); }

    // ice_agent_close (its result, ErrClosed the second time), then a wait of at most AGENT_TASKS_WAIT on the
    // agent's clock for the agent's own tasks (the check loop, the notifiers, the receive loops, gathering, the
    // remote candidates' additions and ".local" queries) to end, so that none still runs when its holder tears the
    // runtime down. The wait has a cap since the close stops no running gathering; past it the rest end on their
    // own.
    boost::asio::awaitable<Result<void>> close();

private:
    IceAgent() = default;

    friend boost::asio::awaitable<Result<std::shared_ptr<IceAgent>>> ice_agent_new(IceAgentConfig config);
    friend void ice_on_candidate(IceAgent& agent, CandidateHandler handler);
    friend void ice_on_connection_state_change(IceAgent& agent, ConnectionStateHandler handler);
    friend void ice_on_selected_candidate_pair_change(IceAgent& agent, SelectedPairHandler handler);
    friend Result<void> ice_agent_gather_candidates(IceAgent& agent);
    friend boost::asio::awaitable<void> ice_host_candidates_gathered(IceAgent& agent);
    friend boost::asio::awaitable<std::vector<std::shared_ptr<Candidate>>> ice_local_candidates(IceAgent& agent);
    friend Result<void> ice_add_remote_candidate(IceAgent& agent, std::shared_ptr<Candidate> candidate);
    friend boost::asio::awaitable<std::pair<std::string, std::string>> ice_local_credentials(IceAgent& agent);
    friend boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> ice_connect_controlling(
        IceAgent& agent, quill::base::async::Receiver<bool> cancel, std::string remote_ufrag, std::string remote_pwd);
    friend boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> ice_connect_controlled(
        IceAgent& agent, quill::base::async::Receiver<bool> cancel, std::string remote_ufrag, std::string remote_pwd);
    friend boost::asio::awaitable<Result<void>> ice_agent_restart(IceAgent& agent, std::string local_ufrag,
                                                                  std::string local_pwd);
    friend boost::asio::awaitable<void> ice_release_relay_candidates(IceAgent& agent);
    friend boost::asio::awaitable<Result<void>> ice_agent_close(IceAgent& agent);
    friend struct IceAgentParts;

    std::string mdns_host_name;
    MulticastDnsMode mdns_mode = MulticastDnsMode::Disabled;
    std::shared_ptr<mdns::MdnsConn> mdns_conn;
    std::vector<CandidateType> candidate_types;
    std::vector<IceUrl> server_urls;
    std::vector<NetworkType> network_types;
    std::shared_ptr<AgentInternal> internal;
    std::shared_ptr<const InterfaceFilter> interface_filter;
    std::shared_ptr<const IpFilter> ip_filter;
    std::shared_ptr<quill::base::async::SessionClock> clock;
    std::shared_ptr<NetworkAccess> network_access;
    std::shared_ptr<const std::optional<ExternalIpMapper>> ext_ip_mapper;
    std::shared_ptr<std::atomic<std::uint8_t>> gathering =
        std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(GatheringState::Unspecified));
    // Fires once the first gathering has added every host candidate it found (or had none to look for).
    quill::base::async::CloseSignal host_gathered;
    UdpNetwork udp_network;
};

// The state behind the handle, for the agent's white-box tests.
struct IceAgentParts {
    static const std::shared_ptr<AgentInternal>& internal(const IceAgent& agent) { return agent.internal; }
    static const std::shared_ptr<mdns::MdnsConn>& mdns_conn(const IceAgent& agent) { return agent.mdns_conn; }
};

// Creates the agent on the calling task's executor: checks the configuration, opens the mDNS connection (a failure
// leaves an agent without one), starts the notifiers and runs the first restart.
boost::asio::awaitable<Result<std::shared_ptr<IceAgent>>> ice_agent_new(IceAgentConfig config);

// Handlers: the candidate handler before gathering, the other two before the checks start.
void ice_on_candidate(IceAgent& agent, CandidateHandler handler);
void ice_on_connection_state_change(IceAgent& agent, ConnectionStateHandler handler);
void ice_on_selected_candidate_pair_change(IceAgent& agent, SelectedPairHandler handler);

// Starts gathering in the background; its candidates reach the candidate handler, then one nullptr.
// ErrMultipleGatherAttempted unless the gathering state is new; ErrNoOnCandidateHandler without a handler.
Result<void> ice_agent_gather_candidates(IceAgent& agent);

// Waits until the gathering started has added its host candidates (see ice_local_candidates): they cost no
// network round trip, so an answer can carry them. Returns at once once the first gathering got that far.
boost::asio::awaitable<void> ice_host_candidates_gathered(IceAgent& agent);

// The local candidates the agent holds now, grouped by network type, each group in the order added.
boost::asio::awaitable<std::vector<std::shared_ptr<Candidate>>> ice_local_candidates(IceAgent& agent);

// Hands a remote candidate to a task of its own and returns at once; always succeeds.
Result<void> ice_add_remote_candidate(IceAgent& agent, std::shared_ptr<Candidate> candidate);

// Copies of the local username fragment and password.
boost::asio::awaitable<std::pair<std::string, std::string>> ice_local_credentials(IceAgent& agent);

// Starts the checks in the given role and waits for the first selected pair; gives the agent's packet connection.
// ErrCanceledByCaller when `cancel` delivers or ends first, ErrClosed when the agent is closed first.
boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> ice_connect_controlling(
    IceAgent& agent, quill::base::async::Receiver<bool> cancel, std::string remote_ufrag, std::string remote_pwd);
boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> ice_connect_controlled(
    IceAgent& agent, quill::base::async::Receiver<bool> cancel, std::string remote_ufrag, std::string remote_pwd);

// Back to a fresh state with new local credentials (empty ones are generated).
boost::asio::awaitable<Result<void>> ice_agent_restart(IceAgent& agent, std::string local_ufrag,
                                                       std::string local_pwd);

// Pairs our relay candidates with the peer's, from now on and for those gathered already (see
// IceAgentConfig::hold_relay_candidates). Does nothing the second time.
boost::asio::awaitable<void> ice_release_relay_candidates(IceAgent& agent);

// Ends the checks, closes every candidate and the packet connection, reports Closed and ends the notifiers.
// ErrClosed the second time. IceAgent::close does this and then waits for the agent's tasks.
boost::asio::awaitable<Result<void>> ice_agent_close(IceAgent& agent);

}  // namespace kestrune
