#pragma once
// A local and a remote candidate that the agent checks together, with its check state and priority.

#include "ice/candidate/candidate.hpp"
#include "ice/stun/stun_message.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrune {

enum class PairState : std::uint8_t { Unspecified = 0, Waiting = 1, InProgress = 2, Failed = 3, Succeeded = 4 };

class CandidatePair {
public:
    CandidatePair(std::shared_ptr<Candidate> local_candidate, std::shared_ptr<Candidate> remote_candidate,
                  bool controlling)
        : local(std::move(local_candidate)), remote(std::move(remote_candidate)), controlling_(controlling) {}

    const std::shared_ptr<Candidate> local;
    const std::shared_ptr<Candidate> remote;

    // RFC 8445's pair priority with 2^32 - 1 as multiplier, so the largest value fits in 64 bits; computed on each
    // call from both candidates' priorities.
    std::uint64_t priority() const;
    // "prio P (local, prio L) <local display> <-> <remote display> (remote, prio R)"
    std::string display() const;

    bool controlling() const { return controlling_.load(); }
    PairState state() const { return static_cast<PairState>(state_.load()); }
    void set_state(PairState s) { state_.store(static_cast<std::uint8_t>(s)); }
    std::uint16_t binding_request_count() const { return binding_request_count_.load(); }
    void set_binding_request_count(std::uint16_t n) { binding_request_count_.store(n); }
    // Adds one and gives the count before.
    std::uint16_t count_binding_request() { return binding_request_count_.fetch_add(1); }
    // The controlled side's last nomination from the peer that came before a check of ours on this pair had
    // succeeded, unanswered: a later one replaces it; taking it leaves none.
    void hold_nomination(stun::Message request);
    std::optional<stun::Message> take_held_nomination();

    // Application data from the local to the remote candidate (the local candidate's write_to, stamped on `clock`).
    boost::asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> bytes,
                                                      quill::base::async::Clock& clock) const;

private:
    std::atomic<std::uint16_t> binding_request_count_{0};
    std::atomic<bool> controlling_;
    std::atomic<std::uint8_t> state_{static_cast<std::uint8_t>(PairState::Waiting)};
    std::mutex held_mutex_;
    std::optional<stun::Message> held_nomination_;
};

// The formula on its own: G is the controlling side's candidate priority, D the controlled side's.
std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d);

}  // namespace kestrune
