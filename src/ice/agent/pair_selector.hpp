#pragma once
// The role-dependent half of the connectivity checks. The check loop and the receive loops call these five
// operations without knowing the role; AgentInternal::selector() hands them to the implementation of the role the
// agent has at that moment.

#include "ice/agent/agent_internal.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace kestrune {

class PairSelector {
public:
    PairSelector() = default;
    PairSelector(const PairSelector&) = delete;
    PairSelector& operator=(const PairSelector&) = delete;
    virtual ~PairSelector() = default;

    // At the start of the checks and at every restart.
    virtual boost::asio::awaitable<void> start(AgentInternal& agent) = 0;
    // Every tick of the check loop while the state is not Failed.
    virtual boost::asio::awaitable<void> contact_candidates(AgentInternal& agent) = 0;
    // A check request from `local` to `remote`.
    virtual boost::asio::awaitable<void> ping_candidate(AgentInternal& agent, const std::shared_ptr<Candidate>& local,
                                                        const std::shared_ptr<Candidate>& remote) = 0;
    virtual boost::asio::awaitable<void> handle_success_response(AgentInternal& agent, const stun::Message& message,
                                                                 const std::shared_ptr<Candidate>& local,
                                                                 const std::shared_ptr<Candidate>& remote,
                                                                 SocketAddress source) = 0;
    // A Binding request that passed its credential checks.
    virtual boost::asio::awaitable<void> handle_binding_request(AgentInternal& agent, const stun::Message& message,
                                                                const std::shared_ptr<Candidate>& local,
                                                                const std::shared_ptr<Candidate>& remote) = 0;
};

// Nominates a pair with USE-CANDIDATE and selects it when that request succeeds.
class ControllingSelector final : public PairSelector {
public:
    boost::asio::awaitable<void> start(AgentInternal& agent) override;
    boost::asio::awaitable<void> contact_candidates(AgentInternal& agent) override;
    boost::asio::awaitable<void> ping_candidate(AgentInternal& agent, const std::shared_ptr<Candidate>& local,
                                                const std::shared_ptr<Candidate>& remote) override;
    boost::asio::awaitable<void> handle_success_response(AgentInternal& agent, const stun::Message& message,
                                                         const std::shared_ptr<Candidate>& local,
                                                         const std::shared_ptr<Candidate>& remote,
                                                         SocketAddress source) override;
    boost::asio::awaitable<void> handle_binding_request(AgentInternal& agent, const stun::Message& message,
                                                        const std::shared_ptr<Candidate>& local,
                                                        const std::shared_ptr<Candidate>& remote) override;
};

// Selects the pair the peer nominates, once its own check on that pair has succeeded.
class ControlledSelector final : public PairSelector {
public:
    boost::asio::awaitable<void> start(AgentInternal& agent) override;
    boost::asio::awaitable<void> contact_candidates(AgentInternal& agent) override;
    boost::asio::awaitable<void> ping_candidate(AgentInternal& agent, const std::shared_ptr<Candidate>& local,
                                                const std::shared_ptr<Candidate>& remote) override;
    boost::asio::awaitable<void> handle_success_response(AgentInternal& agent, const stun::Message& message,
                                                         const std::shared_ptr<Candidate>& local,
                                                         const std::shared_ptr<Candidate>& remote,
                                                         SocketAddress source) override;
    boost::asio::awaitable<void> handle_binding_request(AgentInternal& agent, const stun::Message& message,
                                                        const std::shared_ptr<Candidate>& local,
                                                        const std::shared_ptr<Candidate>& remote) override;
};

// Whether the candidate's type has waited its acceptance time since `start_time` (strictly longer than the wait).
bool is_nominatable(AgentInternal& agent, const Candidate& candidate);
// The acceptance wait of a candidate type; nothing for the unspecified type.
std::optional<Duration> acceptance_wait(const AgentTimings& timings, CandidateType type);

// Sends a nomination for the nominated pair, if one is set (controlling side).
boost::asio::awaitable<void> ice_nominate_pair(AgentInternal& agent);

// Sends a check request from `local` to `remote` with the role attribute of `controlling`, under the agent's
// credentials: the one ping both selectors send.
boost::asio::awaitable<void> send_check_request(AgentInternal& agent, const std::shared_ptr<Candidate>& local,
                                                const std::shared_ptr<Candidate>& remote, bool controlling);

// A check of ours that a success response answered.
struct SucceededCheck {
    PendingBindingRequest request;        // taken out of the pending ones
    std::shared_ptr<CandidatePair> pair;  // now Succeeded
    bool none_selected = false;           // no pair was selected once the response matched its request
};

// Both selectors' handling of a success response up to their own choice: the matching pending request, taken out,
// when it was sent to `source`, and its pair marked Succeeded; nothing when there is no such request or pair (with
// the line that says why).
boost::asio::awaitable<std::optional<SucceededCheck>> take_succeeded_check(AgentInternal& agent,
                                                                          const stun::Message& message,
                                                                          const Candidate& local,
                                                                          const Candidate& remote,
                                                                          const SocketAddress& source);

}  // namespace kestrune
