// Creation, the handlers, remote candidates, the local credentials, connect, restart and close.

#include "ice/agent/ice_agent.hpp"

#include "ice/agent/agent_conn.hpp"
#include "ice/agent/agent_gather.hpp"
#include "ice/agent/notifiers.hpp"
#include "ice/agent/pair_selector.hpp"
#include "ice/util/log.hpp"
#include "ice/util/random_strings.hpp"

#include "base/async/on_strand.hpp"
#include "base/async/with_timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace kestrune {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using quill::base::async::Receiver;

namespace {

bool valid_mdns_host_name(std::string_view name) {
    return name.size() >= 6 && name.ends_with(".local") && std::count(name.begin(), name.end(), '.') == 1;
}

bool has_type(const std::vector<CandidateType>& types, CandidateType t) {
    return std::find(types.begin(), types.end(), t) != types.end();
}

template <class H>
void install(HandlerSlot<H>& slot, H handler) {
    slot.store(std::make_shared<HandlerRecord<H>>(std::move(handler)));
}

// Resolves one remote ".local" host candidate and adds it; nothing happens when nobody answers before the close.
asio::awaitable<void> ice_resolve_mdns_candidate(std::shared_ptr<mdns::MdnsConn> conn,
                                                 std::shared_ptr<Candidate> candidate,
                                                 std::shared_ptr<AgentInternal> agent) {
    if (!conn) co_return;
    auto answer = co_await conn->query(candidate->address(), agent->agent_closed);
    if (!answer) {
        log::warn(log::TARGET_AGENT, "Failed to discover mDNS candidate {}: {}", candidate->address(),
                  answer.error().text);
        co_return;
    }
    if (!candidate->set_ip(answer->address.ip)) co_return;
    auto added = co_await ice_add_remote_candidate_internal(*agent, std::move(candidate));
    (void)added;  // a candidate the agent refuses is left out
}

asio::awaitable<void> ice_add_remote_candidate_task(std::shared_ptr<AgentInternal> agent,
                                                    std::shared_ptr<Candidate> candidate) {
    auto added = co_await ice_add_remote_candidate_internal(*agent, std::move(candidate));
    (void)added;  // a candidate the agent refuses is left out
}

// 0 when the connected signal's channel delivered or ended, 1 when the caller's cancel did.
asio::awaitable<std::pair<std::size_t, bool>> race_connected(Receiver<bool>& connected, Receiver<bool>& cancel) {
    auto selected = connected.receive();
    auto canceled = cancel.receive();
    auto first = co_await (std::move(selected) || std::move(canceled));
    // The close puts an item in before it withdraws the sender; a selection only withdraws it.
    const bool closed = first.index() == 0 && std::get<0>(first).has_value();
    co_return std::pair<std::size_t, bool>{first.index(), closed};
}

asio::awaitable<Result<std::shared_ptr<PacketConn>>> connect_with_role(std::shared_ptr<AgentInternal> internal,
                                                                       bool controlling, Receiver<bool> cancel,
                                                                       std::string remote_ufrag,
                                                                       std::string remote_pwd) {
    auto started = co_await ice_begin_checking(internal, controlling, std::move(remote_ufrag), std::move(remote_pwd));
    if (!started) co_return started.error();

    std::optional<Receiver<bool>> connected;
    {
        auto guard = co_await internal->connected_receiver.mutex.lock();
        connected.swap(internal->connected_receiver.value);
    }
    std::shared_ptr<PacketConn> conn = internal->agent_conn;
    if (connected) {
        // Racing two channels must happen on a strand on the many-threaded runtime.
        auto strand = asio::make_strand(internal->executor);
        const auto [first, closed] =
            co_await quill::base::async::on_strand(strand, race_connected, std::ref(*connected), std::ref(cancel));
        if (first == 1) co_return IceErrorKind::ErrCanceledByCaller;
        if (closed) co_return IceErrorKind::ErrClosed;
    }
    co_return conn;
}

// Replaces the cell's value unless gathering runs; false when it does.
bool store_new_unless_gathering(std::atomic<std::uint8_t>& cell) {
    auto current = cell.load();
    for (;;) {
        if (current == static_cast<std::uint8_t>(GatheringState::Gathering)) return false;
        if (cell.compare_exchange_weak(current, static_cast<std::uint8_t>(GatheringState::New))) return true;
    }
}

}  // namespace

AgentTimings ice_agent_timings(const IceAgentConfig& config) {
    AgentTimings t;
    t.max_binding_requests = config.max_binding_requests.value_or(7);
    t.host_acceptance_wait = config.host_acceptance_wait.value_or(Duration::zero());
    t.srflx_acceptance_wait = config.srflx_acceptance_wait.value_or(500ms);
    t.prflx_acceptance_wait = config.prflx_acceptance_wait.value_or(1s);
    t.relay_acceptance_wait = config.relay_acceptance_wait.value_or(2s);
    t.disconnected_timeout = config.disconnected_timeout.value_or(5s);
    t.failed_timeout = config.failed_timeout.value_or(25s);
    t.keepalive_interval = config.keepalive_interval.value_or(2s);
    t.check_interval = config.check_interval == Duration::zero() ? Duration(200ms) : config.check_interval;
    return t;
}

asio::awaitable<Result<std::shared_ptr<IceAgent>>> ice_agent_new(IceAgentConfig config) {
    auto executor = co_await asio::this_coro::executor;

    std::string host_name = config.mdns_host_name.empty() ? ice_mdns_name_new() : config.mdns_host_name;
    if (!valid_mdns_host_name(host_name)) co_return IceErrorKind::ErrInvalidMulticastDnshostName;

    std::shared_ptr<mdns::MdnsConn> mdns_conn;
    if (auto opened = ice_mdns_conn_new(executor, config.mdns_mode, host_name, config.mdns_dest_addr, config.clock)) {
        mdns_conn = std::move(*opened);
    } else {
        log::warn(log::TARGET_AGENT, "Failed to initialize mDNS {}: {}", host_name, opened.error().text());
    }
    const auto give_up = [&mdns_conn] {
        if (mdns_conn) mdns_conn->close();
    };

    auto made = ice_agent_internal_new(executor, config.is_controlling, config.lite, config.clock);
    made.internal->timings = ice_agent_timings(config);
    made.internal->relay_held.store(config.hold_relay_candidates);

    auto candidate_types = config.candidate_types.empty() ? default_candidate_types() : config.candidate_types;
    if (config.lite && candidate_types != std::vector<CandidateType>{CandidateType::Host}) {
        give_up();
        co_return IceErrorKind::ErrLiteUsingNonHostCandidates;
    }
    if (!config.server_urls.empty() && !has_type(candidate_types, CandidateType::ServerReflexive) &&
        !has_type(candidate_types, CandidateType::Relay)) {
        give_up();
        co_return IceErrorKind::ErrUselessUrlsProvided;
    }
    auto mapper = ice_external_ip_mapper_new(config.nat_1to1_candidate_type, config.nat_1to1_ips, config.mdns_mode,
                                             candidate_types);
    if (!mapper) {
        give_up();
        co_return mapper.error();
    }

    // The constructor is the handle's own: only creation makes one.
    auto agent = std::shared_ptr<IceAgent>(new IceAgent());
    agent->mdns_host_name = std::move(host_name);
    agent->mdns_mode = config.mdns_mode;
    agent->mdns_conn = mdns_conn;
    agent->candidate_types = std::move(candidate_types);
    agent->server_urls = config.server_urls;
    agent->network_types = config.network_types;
    agent->internal = made.internal;
    agent->interface_filter = std::make_shared<const InterfaceFilter>(std::move(config.interface_filter));
    agent->ip_filter = std::make_shared<const IpFilter>(std::move(config.ip_filter));
    agent->network_access = config.network_access ? config.network_access : make_os_network(executor);
    agent->clock = config.clock;
    agent->ext_ip_mapper = std::make_shared<const std::optional<ExternalIpMapper>>(std::move(*mapper));
    agent->udp_network = config.udp_network;

    ice_start_notifiers(agent->internal, std::move(made.receivers));

    std::string ufrag = config.local_ufrag;
    std::string pwd = config.local_pwd;
    auto restarted = co_await ice_agent_restart(*agent, std::move(ufrag), std::move(pwd));
    if (!restarted) {
        give_up();
        auto closed = co_await ice_agent_close(*agent);
        (void)closed;  // the agent is given up either way
        co_return restarted.error();
    }
    co_return agent;
}

void ice_on_candidate(IceAgent& agent, CandidateHandler handler) {
    install(agent.internal->on_candidate_handler, std::move(handler));
}

void ice_on_connection_state_change(IceAgent& agent, ConnectionStateHandler handler) {
    install(agent.internal->on_connection_state_handler, std::move(handler));
}

void ice_on_selected_candidate_pair_change(IceAgent& agent, SelectedPairHandler handler) {
    install(agent.internal->on_selected_pair_handler, std::move(handler));
}

Result<void> ice_agent_gather_candidates(IceAgent& agent) {
    auto& cell = *agent.gathering;
    if (cell.load() != static_cast<std::uint8_t>(GatheringState::New))
        return IceErrorKind::ErrMultipleGatherAttempted;
    if (!agent.internal->on_candidate_handler.load()) return IceErrorKind::ErrNoOnCandidateHandler;
    // Claimed here in one step, so that two calls cannot both start a gathering.
    auto expected = static_cast<std::uint8_t>(GatheringState::New);
    if (!cell.compare_exchange_strong(expected, static_cast<std::uint8_t>(GatheringState::Gathering)))
        return IceErrorKind::ErrMultipleGatherAttempted;

    GatheringRequest request;
    request.udp_network = agent.udp_network;
    request.candidate_types = agent.candidate_types;
    request.urls = agent.server_urls;
    request.network_types = agent.network_types;
    request.mdns_mode = agent.mdns_mode;
    request.mdns_host_name = agent.mdns_host_name;
    request.network_access = agent.network_access;
    request.clock = agent.clock;
    request.interface_filter = agent.interface_filter;
    request.ip_filter = agent.ip_filter;
    request.ext_ip_mapper = agent.ext_ip_mapper;
    request.agent = agent.internal;
    request.gathering_state = agent.gathering;
    request.candidate_events = agent.internal->candidate_events;
    request.host_gathered = agent.host_gathered;
    ice_spawn(*agent.internal, gather_candidates(std::move(request)));
    return {};
}

asio::awaitable<void> ice_host_candidates_gathered(IceAgent& agent) {
    // GCC 12: named before the co_await, not built inside it
    auto waiting = agent.host_gathered.wait();
    co_await std::move(waiting);
}

asio::awaitable<std::vector<std::shared_ptr<Candidate>>> ice_local_candidates(IceAgent& agent) {
    auto& locals = agent.internal->local_candidates;
    auto guard = co_await locals.mutex.lock();
    std::vector<std::shared_ptr<Candidate>> out;
    for (const auto& [type, list] : locals.value.map) out.insert(out.end(), list.begin(), list.end());
    co_return out;
}

Result<void> ice_add_remote_candidate(IceAgent& agent, std::shared_ptr<Candidate> candidate) {
    if (candidate->tcp_type() == TcpType::Active) {
        log::info(log::TARGET_AGENT, "Ignoring remote candidate with tcpType active: {}", candidate->display());
        return {};
    }
    auto& internal = *agent.internal;
    if (candidate->candidate_type() == CandidateType::Host && candidate->address().ends_with(".local")) {
        if (agent.mdns_mode == MulticastDnsMode::Disabled) {
            log::warn(log::TARGET_AGENT, "remote mDNS candidate added, but mDNS is disabled: ({})",
                      candidate->address());
            return {};
        }
        ice_spawn(internal, ice_resolve_mdns_candidate(agent.mdns_conn, std::move(candidate), agent.internal));
        return {};
    }
    ice_spawn(internal, ice_add_remote_candidate_task(agent.internal, std::move(candidate)));
    return {};
}

asio::awaitable<std::pair<std::string, std::string>> ice_local_credentials(IceAgent& agent) {
    auto& credentials = agent.internal->credentials;
    auto guard = co_await credentials.mutex.lock();
    co_return std::pair<std::string, std::string>{credentials.value.local_ufrag, credentials.value.local_pwd};
}

asio::awaitable<Result<std::shared_ptr<PacketConn>>> ice_connect_controlling(IceAgent& agent, Receiver<bool> cancel,
                                                                             std::string remote_ufrag,
                                                                             std::string remote_pwd) {
    co_return co_await connect_with_role(agent.internal, true, std::move(cancel), std::move(remote_ufrag),
                                         std::move(remote_pwd));
}

asio::awaitable<Result<std::shared_ptr<PacketConn>>> ice_connect_controlled(IceAgent& agent, Receiver<bool> cancel,
                                                                            std::string remote_ufrag,
                                                                            std::string remote_pwd) {
    co_return co_await connect_with_role(agent.internal, false, std::move(cancel), std::move(remote_ufrag),
                                         std::move(remote_pwd));
}

asio::awaitable<Result<void>> ice_agent_restart(IceAgent& agent, std::string local_ufrag, std::string local_pwd) {
    auto& internal = *agent.internal;
    if (local_ufrag.empty()) local_ufrag = ice_generate_ufrag();
    if (local_pwd.empty()) local_pwd = ice_generate_pwd();
    if (local_ufrag.size() * 8 < 24) co_return IceErrorKind::ErrLocalUfragInsufficientBits;
    if (local_pwd.size() * 8 < 128) co_return IceErrorKind::ErrLocalPwdInsufficientBits;
    // The check and the store are one step, so that a gathering that starts meanwhile is not lost track of.
    if (!store_new_unless_gathering(*agent.gathering)) co_return IceErrorKind::ErrRestartWhenGathering;
    {
        auto guard = co_await internal.stop_signal.mutex.lock();
        if (!internal.stop_signal.value) co_return IceErrorKind::ErrClosed;
    }
    {
        auto guard = co_await internal.credentials.mutex.lock();
        internal.credentials.value = Credentials{std::move(local_ufrag), std::move(local_pwd), {}, {}};
    }
    {
        auto guard = co_await internal.pending_binding_requests.mutex.lock();
        internal.pending_binding_requests.value.clear();
    }
    {
        auto& checklist = internal.agent_conn->checklist;
        auto guard = co_await checklist.mutex.lock();
        checklist.value.clear();
    }
    std::shared_ptr<CandidatePair> no_pair;
    co_await ice_set_selected_pair(internal, std::move(no_pair));
    co_await ice_close_candidates(internal);
    co_await ice_selector_start(internal);
    if (internal.state() != ConnectionState::New)
        co_await ice_update_connection_state(internal, ConnectionState::Checking);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> IceAgent::close() {
    auto closed = co_await ice_agent_close(*this);
    const auto tasks = internal->tasks;
    auto ended = co_await quill::base::async::with_timeout(tasks->wait(), AGENT_TASKS_WAIT, *clock);
    (void)ended;  // past the cap the tasks end on their own
    co_return closed;
}

asio::awaitable<Result<void>> ice_agent_close(IceAgent& agent) {
    auto& internal = *agent.internal;
    {
        // Withdrawing the stop sender ends the check loop.
        auto guard = co_await internal.stop_signal.mutex.lock();
        if (!internal.stop_signal.value) co_return IceErrorKind::ErrClosed;
        internal.stop_signal.value.reset();
    }
    {
        // Before the candidates close: a candidate that gathering adds from now on is closed at once.
        auto guard = co_await internal.local_candidates.mutex.lock();
        internal.local_candidates.value.closed = true;
    }
    internal.agent_closed.close();
    co_await ice_close_candidates(internal);
    {
        auto guard = co_await internal.start_signal.mutex.lock();
        if (internal.start_signal.value) internal.start_signal.value->close();
        internal.start_signal.value.reset();
    }
    {
        // A connect still waiting must end with an error, not with a connection of a closed agent: the item says
        // so, and withdrawing the sender wakes it.
        auto guard = co_await internal.connected_signal.mutex.lock();
        if (auto& sender = internal.connected_signal.value) {
            auto marked = sender->try_send(true);
            (void)marked;  // full: the signal is already set
            sender.reset();
        }
    }
    internal.agent_conn->receive_buffer.close();
    co_await ice_update_connection_state(internal, ConnectionState::Closed);
    {
        auto guard = co_await internal.candidate_events->mutex.lock();
        internal.candidate_events->value.reset();
    }
    {
        auto guard = co_await internal.pair_events.mutex.lock();
        internal.pair_events.value.reset();
    }
    {
        auto guard = co_await internal.state_events.mutex.lock();
        internal.state_events.value.reset();
    }
    internal.agent_conn->done.exchange(true);
    co_return Result<void>{};
}

}  // namespace kestrune
