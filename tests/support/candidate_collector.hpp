#pragma once
// An agent's own candidates as a test's signalling carries them: each candidate, in the order the agent reports
// them, their "candidate:..." lines, and a wait for the end of gathering. For test binaries that link the ICE
// agent.

#include "ice/agent/ice_agent.hpp"

#include "base/async/channel.hpp"
#include "base/async/with_timeout.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quill::test {

class CandidateCollector {
public:
    // Installs the agent's candidate handler: make the collector before gathering starts.
    explicit CandidateCollector(kestrune::IceAgent& agent) : state_(std::make_shared<State>()) {
        auto [tx, rx] = base::async::make_channel<bool>(1);
        gathered_.emplace(std::move(rx));
        // The handler holds the state, not the collector: it may still run while the collector goes.
        kestrune::ice_on_candidate(agent, [state = state_, tx = std::move(tx)](
                                              std::shared_ptr<kestrune::Candidate> c) mutable
                                              -> boost::asio::awaitable<void> {
            if (!c) {
                (void)tx.try_send(true);  // a dropped one shows as the test's wait failing
                co_return;
            }
            std::lock_guard lock(state->mutex);
            state->candidates.push_back(std::move(c));
        });
    }

    // True when gathering ends within `limit`.
    boost::asio::awaitable<bool> wait_gathered(std::chrono::steady_clock::duration limit) {
        auto receive = gathered_->receive();
        auto ended = co_await base::async::with_timeout(std::move(receive), limit);
        co_return ended.has_value();
    }

    std::vector<std::shared_ptr<kestrune::Candidate>> candidates() const {
        std::lock_guard lock(state_->mutex);
        return state_->candidates;
    }

    // The candidate lines, "candidate:" and the marshalled candidate.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& c : candidates()) out.push_back("candidate:" + c->marshal());
        return out;
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::shared_ptr<kestrune::Candidate>> candidates;
    };
    std::shared_ptr<State> state_;
    std::optional<base::async::Receiver<bool>> gathered_;
};

}  // namespace quill::test
