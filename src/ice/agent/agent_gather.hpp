#pragma once
// Gathering: the driver that runs one task per kind of local candidate and marks gathering complete when all have
// ended, and the host and server-reflexive candidates. Each candidate found goes to the agent with ice_add_candidate.

#include "ice/agent/agent_internal.hpp"
#include "ice/agent/ice_agent.hpp"

#include "base/async/close_signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// What one gathering works on, copied out of the agent when it starts; the tasks never look at the handle again.
struct GatheringRequest {
    UdpNetwork udp_network;
    std::vector<CandidateType> candidate_types;
    std::vector<IceUrl> urls;
    std::vector<NetworkType> network_types;
    MulticastDnsMode mdns_mode = MulticastDnsMode::Disabled;
    std::string mdns_host_name;
    std::shared_ptr<NetworkAccess> network_access;
    std::shared_ptr<quill::base::async::SessionClock> clock;
    std::shared_ptr<const InterfaceFilter> interface_filter;
    std::shared_ptr<const IpFilter> ip_filter;
    std::shared_ptr<const std::optional<ExternalIpMapper>> ext_ip_mapper;
    std::shared_ptr<AgentInternal> agent;
    std::shared_ptr<std::atomic<std::uint8_t>> gathering_state;
    std::shared_ptr<CandidateEventSlot> candidate_events;
    // Fired when the host candidates are in (or when there are none to gather).
    quill::base::async::CloseSignal host_gathered;
};

// Stores the new state; on the first move to Complete, first queues the end of candidates (nullptr).
boost::asio::awaitable<void> set_gathering_state(CandidateEventSlot& candidate_events,
                                                 std::atomic<std::uint8_t>& cell, GatheringState new_state);

// The driver: one task per candidate type, then Complete once every one of them has ended.
boost::asio::awaitable<void> gather_candidates(GatheringRequest request);

// A host candidate with a socket of its own on every usable local address.
boost::asio::awaitable<void> gather_candidates_local(const GatheringRequest& request);

// A server-reflexive candidate for every UDP network type and every server URL (any scheme, asked over UDP);
// ends when every query has ended.
boost::asio::awaitable<void> gather_candidates_srflx(const GatheringRequest& request);

// A server-reflexive candidate for every UDP network type under the external IP of the NAT 1:1 map.
boost::asio::awaitable<void> gather_candidates_srflx_mapped(const GatheringRequest& request);

}  // namespace kestrune
