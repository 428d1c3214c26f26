// The start of the checks and the remote credentials.

#include "ice/agent/agent_internal.hpp"
#include "ice/agent/check_loop.hpp"
#include "ice/agent/pair_selector.hpp"
#include "ice/util/log.hpp"

namespace kestrune {

namespace asio = boost::asio;

asio::awaitable<Result<void>> ice_set_remote_credentials(AgentInternal& agent, std::string remote_ufrag,
                                                         std::string remote_pwd) {
    if (remote_ufrag.empty()) co_return IceErrorKind::ErrRemoteUfragEmpty;
    if (remote_pwd.empty()) co_return IceErrorKind::ErrRemotePwdEmpty;
    auto guard = co_await agent.credentials.mutex.lock();
    agent.credentials.value.remote_ufrag = std::move(remote_ufrag);
    agent.credentials.value.remote_pwd = std::move(remote_pwd);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> ice_begin_checking(const std::shared_ptr<AgentInternal>& agent, bool is_controlling,
                                                 std::string remote_ufrag, std::string remote_pwd) {
    {
        auto guard = co_await agent->start_signal.mutex.lock();
        if (!agent->start_signal.value) co_return IceErrorKind::ErrMultipleStart;
    }
    log::debug(log::TARGET_AGENT_INTERNAL, "Started agent: isControlling? {}, remoteUfrag: {}, remotePwd: {}",
               is_controlling, remote_ufrag, remote_pwd);
    auto credentials_set = co_await ice_set_remote_credentials(*agent, std::move(remote_ufrag), std::move(remote_pwd));
    if (!credentials_set) co_return credentials_set.error();

    agent->is_controlling.store(is_controlling);
    co_await ice_selector_start(*agent);
    // Checking is reported before the receive loops are released: a fast peer's nomination can select a pair as
    // soon as they are, and a Checking reported after that Connected would move the state back.
    co_await ice_update_connection_state(*agent, ConnectionState::Checking);
    {
        // Firing the start wakes every receive loop that waits for it.
        auto guard = co_await agent->start_signal.mutex.lock();
        if (agent->start_signal.value) agent->start_signal.value->close();
        agent->start_signal.value.reset();
    }
    ice_request_contact(*agent);

    std::optional<CheckLoopInputs> inputs;
    {
        auto guard = co_await agent->check_loop_inputs.mutex.lock();
        inputs.swap(agent->check_loop_inputs.value);
    }
    if (inputs) ice_start_connectivity_loop(agent, std::move(*inputs));
    co_return Result<void>{};
}

}  // namespace kestrune
