#include "peer/relay_hold.hpp"

#include "state/connection_mode.hpp"

#include "base/output.hpp"

namespace quill::peer {

bool hold_relay_candidate(RelayHold& hold, CandidateMessage candidate, bool relay_in_use) {
    if (candidate_type(candidate.candidate) != "relay") return false;
    if (!relay_in_use) return true;  // the viewer's relay path is never used when ours is not
    std::lock_guard guard(hold.lock);
    if (hold.released) return false;
    if (hold.viewer.size() < HELD_CANDIDATES) hold.viewer.push_back(std::move(candidate));
    return true;
}

void clear_held_candidates(RelayHold& hold) {
    std::lock_guard guard(hold.lock);
    hold.own.clear();
    hold.viewer.clear();
}

bool relay_hold_released(RelayHold& hold) {
    std::lock_guard guard(hold.lock);
    return hold.released;
}

bool send_candidate_message(state::TextSender& outbound, const std::string& line, const std::string& sdp_mid,
                            std::uint16_t sdp_mline_index) {
    if (candidate_type(line) == "relay") base::err_line("Quillrest: sent a relay candidate");
    return outbound.try_send(candidate_text(line, sdp_mid, sdp_mline_index)).has_value();
}

boost::asio::awaitable<void> add_viewer_candidate(rtc::PeerConnection& connection, const CandidateMessage& candidate) {
    // An empty line would tell the agent the viewer's gathering is over; the viewer never means that here.
    if (candidate.candidate.empty()) co_return;
    // GCC 12: named before the co_await, not built inside it
    auto adding = connection.add_ice_candidate(candidate.candidate);
    (void)co_await std::move(adding);  // a candidate the agent refuses is left out
}

boost::asio::awaitable<void> release_relay_hold(RelayHold& hold, rtc::PeerConnection& connection,
                                                state::TextSender& outbound, state::MappingMode mapping_mode) {
    std::vector<OwnCandidate> own;
    std::vector<CandidateMessage> viewer;
    {
        std::lock_guard guard(hold.lock);
        hold.released = true;
        own.swap(hold.own);
        viewer.swap(hold.viewer);
    }
    state::CONNECTION_MODE.store(2);
    // Our relay candidates were kept out of the checks until now.
    co_await connection.release_relay_hold();
    for (const auto& c : own) {
        if (candidate_allowed(mapping_mode, c.line, true)) {
            // A closed queue: the session has ended.
            (void)send_candidate_message(outbound, c.line, c.sdp_mid, c.sdp_mline_index);
        }
    }
    for (const auto& c : viewer) co_await add_viewer_candidate(connection, c);
}

void handle_local_candidate(LocalCandidateContext& context, const std::optional<rtc::IceCandidateInit>& candidate) {
    if (!candidate) return;
    const std::string& line = candidate->candidate;
    if (context.test_mode) {
        if (!is_local_candidate(line, context.local_addresses.get())) return;
        if (!context.test_line_printed->exchange(true)) base::err_line("Quillrest test viewer: ICE UDP " + line);
    }
    const std::string sdp_mid = candidate->sdp_mid.empty() ? "0" : candidate->sdp_mid;
    const auto index = static_cast<std::uint16_t>(candidate->sdp_mline_index < 0 ? 0 : candidate->sdp_mline_index);
    bool allowed = false;
    {
        std::lock_guard guard(context.hold->lock);
        if (candidate_type(line) == "relay" && context.relay_in_use && !context.hold->released) {
            if (context.hold->own.size() < HELD_CANDIDATES) context.hold->own.push_back({line, sdp_mid, index});
            return;
        }
        allowed = candidate_allowed(context.mapping_mode, line, context.hold->released && context.relay_in_use);
    }
    // A closed queue: the session has ended.
    if (allowed) (void)send_candidate_message(context.outbound, line, sdp_mid, index);
}

}  // namespace quill::peer
