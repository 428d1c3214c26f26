#pragma once
// The relay hold: relay candidates of both sides wait here until the session knows whether a direct path came up.
// A direct path discards them; otherwise the release sends ours and adds the viewer's. Our own handler of gathered
// candidates decides under the same lock, so no candidate falls between a release and a later arrival.

#include "peer/candidate_policy.hpp"
#include "peer/signalling.hpp"
#include "rtc/peer_connection.hpp"
#include "state/peer_session_settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quill::peer {

inline constexpr std::size_t HELD_CANDIDATES = 32;

struct OwnCandidate {
    std::string line;
    std::string sdp_mid;
    std::uint16_t sdp_mline_index = 0;
};

struct RelayHold {
    std::mutex lock;
    std::vector<OwnCandidate> own;
    std::vector<CandidateMessage> viewer;
    bool released = false;
};

// True: the viewer's candidate is not to be added now (held, or dropped for good).
bool hold_relay_candidate(RelayHold& hold, CandidateMessage candidate, bool relay_in_use);
void clear_held_candidates(RelayHold& hold);
bool relay_hold_released(RelayHold& hold);

// Sends "candidate" to the viewer; false when the viewer's side of the queue is gone.
bool send_candidate_message(state::TextSender& outbound, const std::string& line, const std::string& sdp_mid,
                            std::uint16_t sdp_mline_index);

// Failures are dropped: a candidate the agent does not take changes nothing.
boost::asio::awaitable<void> add_viewer_candidate(rtc::PeerConnection& connection, const CandidateMessage& candidate);

// Relay is chosen: CONNECTION_MODE 2, the held candidates of ours go out and the viewer's are added, in order.
boost::asio::awaitable<void> release_relay_hold(RelayHold& hold, rtc::PeerConnection& connection,
                                                state::TextSender& outbound, state::MappingMode mapping_mode);

// What our gathered candidates are judged with.
struct LocalCandidateContext {
    explicit LocalCandidateContext(state::TextSender queue) : outbound(std::move(queue)) {}
    state::TextSender outbound;
    std::shared_ptr<RelayHold> hold;
    std::shared_ptr<std::atomic<bool>> test_line_printed;
    state::MappingMode mapping_mode = state::MappingMode::test_only;
    bool test_mode = false;
    bool relay_in_use = false;
    std::shared_ptr<const LocalAddressSet> local_addresses;  // test viewer only
};

// One candidate our agent gathered (none: gathering is complete).
void handle_local_candidate(LocalCandidateContext& context, const std::optional<rtc::IceCandidateInit>& candidate);

}  // namespace quill::peer
