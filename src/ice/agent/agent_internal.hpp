#pragma once
// The shared state of one agent. The handle, the notifier tasks, the check loop, the receive loops, the gathering
// tasks and the selectors all reach it through a shared pointer; the operations on it are free functions named
// after the steps they carry out, in the files of this folder.

#include "ice/agent/agent_timing.hpp"
#include "ice/agent/connection_state.hpp"
#include "ice/candidate/candidate.hpp"
#include "ice/candidate/candidate_pair.hpp"
#include "ice/stun/stun_message.hpp"

#include "base/async/async_mutex.hpp"
#include "base/async/channel.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/session_clock.hpp"
#include "base/async/wait_group.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrune {

class AgentConn;
class PairSelector;

// A value behind an asynchronous mutex, which may be held across a wait.
template <class T>
struct AsyncSlot {
    quill::base::async::AsyncMutex mutex;
    T value{};
};

// The sender of a channel that can be withdrawn: taking it out and dropping it closes the channel.
template <class T>
using SenderSlot = AsyncSlot<std::optional<quill::base::async::Sender<T>>>;

struct Credentials {
    std::string local_ufrag;
    std::string local_pwd;
    std::string remote_ufrag;
    std::string remote_pwd;
};

// One Binding request sent and not yet answered.
struct PendingBindingRequest {
    Instant sent_at;
    stun::TransactionId transaction_id{};
    SocketAddress destination;
    bool use_candidate = false;
};

// A request whose age is this or more is dropped at the next expiry pass.
inline constexpr Duration PENDING_REQUEST_LIFETIME = std::chrono::seconds(4);

using CandidateList = std::vector<std::shared_ptr<Candidate>>;
using CandidateMap = std::map<NetworkType, CandidateList>;

// The local candidates, and whether the agent is closed: a candidate that gathering finishes after the close is
// closed at once instead of being stored with a live socket and receive task.
struct LocalCandidates {
    CandidateMap map;
    bool closed = false;
};

// How much a peer may make the agent hold and check. A peer can trickle candidates without end, each pair gets
// checks sent to an address the peer chose, and each datagram looks up its remote candidate: so the remote
// candidates and the pairs have fixed limits, and whatever would go past them is refused with a log line. The
// pair limit is the checklist limit of RFC 8445 (100). The remote limit is as high, so that with the usual one
// local candidate per network type every remote candidate still gets its pair; a browser sends a few candidates
// per interface, and the rest of the room serves peer-reflexive ones. Pairs on a local relay candidate do not
// count: there are at most a few relay candidates, each paired at most once per remote candidate, and they are
// paired last (after the relay hold), when a host with many addresses has filled the limit already.
inline constexpr std::size_t MAX_REMOTE_CANDIDATES = 100;
inline constexpr std::size_t MAX_CANDIDATE_PAIRS = 100;

// A remote candidate's place as a datagram's source gives it: network type, address text and port.
struct RemoteAddressKey {
    NetworkType network_type = NetworkType::Unspecified;
    std::string address;
    std::uint16_t port = 0;
    friend bool operator==(const RemoteAddressKey&, const RemoteAddressKey&) = default;
};

struct RemoteAddressKeyHash {
    std::size_t operator()(const RemoteAddressKey& key) const;
};

// The peer's candidates, per network type in the order of adding, and the same candidates by address for the
// look-up that every inbound datagram makes. Of candidates that share an address the earliest is found.
struct RemoteCandidates {
    CandidateMap map;
    std::unordered_map<RemoteAddressKey, std::shared_ptr<Candidate>, RemoteAddressKeyHash> by_address;
    std::size_t count = 0;
    // The program's log hears of the first refusal only: a peer that keeps trickling must not flood it.
    bool refusal_logged = false;
};

// Handlers return an awaitable that the notifier waits out before it delivers the next event. The candidate
// handler gets nullptr once per gathering, after its last candidate.
using CandidateHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<Candidate>)>;
using ConnectionStateHandler = std::function<boost::asio::awaitable<void>(ConnectionState)>;
using SelectedPairHandler =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote)>;

// A handler with its own lock, so that one handler never runs twice at once.
template <class H>
struct HandlerRecord {
    explicit HandlerRecord(H h) : handler(std::move(h)) {}
    quill::base::async::AsyncMutex mutex;
    H handler;
};

template <class H>
using HandlerSlot = std::atomic<std::shared_ptr<HandlerRecord<H>>>;

// What the check loop waits on besides its timer.
struct CheckLoopInputs {
    quill::base::async::Receiver<bool> stop_signal;
    quill::base::async::Receiver<bool> contact_requests;
};

using CandidateEventSlot = SenderSlot<std::shared_ptr<Candidate>>;

class AgentInternal {
public:
    // Use ice_agent_internal_new, which also makes the channels.
    AgentInternal(boost::asio::any_io_executor executor, bool controlling, bool lite_agent,
                  quill::base::async::Sender<bool> contact_sender,
                  std::shared_ptr<quill::base::async::SessionClock> clock);
    AgentInternal(const AgentInternal&) = delete;
    AgentInternal& operator=(const AgentInternal&) = delete;
    ~AgentInternal();

    // Where the agent's tasks run.
    const boost::asio::any_io_executor executor;
    // What every timer and time stamp of the agent reads: the check loop's period and limits, the acceptance
    // waits, the pending requests' age, and the candidates' last sent and received stamps that liveness compares.
    const std::shared_ptr<quill::base::async::SessionClock> clock;

    // Fixed by creation before the agent is shared.
    AgentTimings timings;

    std::atomic<bool> is_controlling;
    std::atomic<bool> lite;
    // Local relay candidates stay out of the checklist while set (IceAgentConfig::hold_relay_candidates).
    std::atomic<bool> relay_held{false};
    // The program's log hears of the first refused pair only.
    std::atomic<bool> pair_refusal_logged{false};
    const std::uint64_t tie_breaker;
    std::atomic<std::uint8_t> connection_state{static_cast<std::uint8_t>(ConnectionState::New)};

    std::mutex start_time_mutex;
    Instant start_time;

    AsyncSlot<std::shared_ptr<CandidatePair>> nominated_pair;
    AsyncSlot<Credentials> credentials;

    AsyncSlot<LocalCandidates> local_candidates;
    AsyncSlot<RemoteCandidates> remote_candidates;
    AsyncSlot<std::vector<PendingBindingRequest>> pending_binding_requests;

    const std::shared_ptr<AgentConn> agent_conn;

    SenderSlot<ConnectionState> state_events;
    const std::shared_ptr<CandidateEventSlot> candidate_events;
    SenderSlot<bool> pair_events;
    quill::base::async::Sender<bool> contact_requests;
    SenderSlot<bool> stop_signal;
    AsyncSlot<std::optional<CheckLoopInputs>> check_loop_inputs;
    SenderSlot<bool> connected_signal;
    AsyncSlot<std::optional<quill::base::async::Receiver<bool>>> connected_receiver;
    // Held until the checks start; receive loops made before then wait for it to fire.
    AsyncSlot<std::optional<quill::base::async::CloseSignal>> start_signal;

    // Fires at the close: an mDNS query that nobody answers ends with it.
    quill::base::async::CloseSignal agent_closed;
    // The agent's own tasks still running (every one started through ice_spawn or ice_spawn_on); the handle's
    // close waits for them. Shared, so that a task's end can count itself out after the state has gone.
    const std::shared_ptr<quill::base::async::WaitGroup> tasks = std::make_shared<quill::base::async::WaitGroup>();

    HandlerSlot<CandidateHandler> on_candidate_handler;
    HandlerSlot<ConnectionStateHandler> on_connection_state_handler;
    HandlerSlot<SelectedPairHandler> on_selected_pair_handler;

    ConnectionState state() const { return connection_state_from_code(connection_state.load()); }
    // The implementation of the current role, read anew at every call.
    PairSelector& selector() const;
};

// The receiving ends that creation hands to the notifier tasks.
struct AgentEventReceivers {
    quill::base::async::Receiver<ConnectionState> state_events;
    quill::base::async::Receiver<std::shared_ptr<Candidate>> candidate_events;
    quill::base::async::Receiver<bool> pair_events;
};

struct NewAgentInternal {
    std::shared_ptr<AgentInternal> internal;
    AgentEventReceivers receivers;
};

// Makes the channels (each with room for one item), draws the tie breaker, stamps the start time on `clock` and
// builds the packet connection. Timings stay zero; creation fills them.
NewAgentInternal ice_agent_internal_new(boost::asio::any_io_executor executor, bool is_controlling, bool lite,
                                        std::shared_ptr<quill::base::async::SessionClock> clock);

// "controlling" or "controlled": the word in brackets that begins the agent's diagnostic lines.
std::string_view ice_role_name(const AgentInternal& agent);

// Connection state, selected pair and liveness.
boost::asio::awaitable<void> ice_update_connection_state(AgentInternal& agent, ConnectionState new_state);
boost::asio::awaitable<void> ice_close_candidates(AgentInternal& agent);
boost::asio::awaitable<void> ice_set_selected_pair(AgentInternal& agent, std::shared_ptr<CandidatePair> pair);
boost::asio::awaitable<bool> ice_validate_selected_pair(AgentInternal& agent);
boost::asio::awaitable<void> ice_check_keepalive(AgentInternal& agent);

// The candidate set and the checklist. Adding a remote candidate gives whether the set holds it (or an equal
// one) afterwards: false when it was refused at the limit. A pair past its limit is refused the same way.
boost::asio::awaitable<bool> ice_add_remote_candidate_internal(AgentInternal& agent,
                                                               std::shared_ptr<Candidate> candidate);
boost::asio::awaitable<void> ice_add_pair(AgentInternal& agent, std::shared_ptr<Candidate> local,
                                          std::shared_ptr<Candidate> remote);
boost::asio::awaitable<std::shared_ptr<CandidatePair>> ice_find_pair(AgentInternal& agent, const Candidate& local,
                                                                     const Candidate& remote);
boost::asio::awaitable<std::shared_ptr<Candidate>> ice_find_remote_candidate(AgentInternal& agent,
                                                                             NetworkType network_type,
                                                                             const SocketAddress& addr);
// Asks the check loop for a tick now; dropped when one is already asked for.
void ice_request_contact(AgentInternal& agent);

// Local candidates, binding requests and answers.
boost::asio::awaitable<void> ice_add_candidate(const std::shared_ptr<AgentInternal>& agent,
                                               std::shared_ptr<Candidate> candidate);
boost::asio::awaitable<void> ice_ping_all_candidates(AgentInternal& agent);
boost::asio::awaitable<void> ice_send_binding_request(AgentInternal& agent, const stun::Message& message,
                                                      const std::shared_ptr<Candidate>& local,
                                                      const std::shared_ptr<Candidate>& remote);
boost::asio::awaitable<void> ice_send_binding_success(AgentInternal& agent, const stun::Message& request,
                                                      const std::shared_ptr<Candidate>& local,
                                                      const std::shared_ptr<Candidate>& remote);
boost::asio::awaitable<std::optional<PendingBindingRequest>> ice_lookup_pending_request(
    AgentInternal& agent, const stun::TransactionId& transaction_id);
boost::asio::awaitable<void> ice_expire_binding_requests(AgentInternal& agent, Instant filter_time);
boost::asio::awaitable<void> ice_send_stun(AgentInternal& agent, const stun::Message& message,
                                           const std::shared_ptr<Candidate>& local,
                                           const std::shared_ptr<Candidate>& remote);

// Start of the checks and the remote credentials.
boost::asio::awaitable<Result<void>> ice_begin_checking(const std::shared_ptr<AgentInternal>& agent,
                                                        bool is_controlling, std::string remote_ufrag,
                                                        std::string remote_pwd);
boost::asio::awaitable<Result<void>> ice_set_remote_credentials(AgentInternal& agent, std::string remote_ufrag,
                                                                std::string remote_pwd);
boost::asio::awaitable<void> ice_selector_start(AgentInternal& agent);

// A datagram for the agent's connection taken straight off the pair's local socket into `buf`, when one is
// waiting there, nothing is queued before it and the receive loop is not reading; the checks that come first are
// handled on the way, as the receive loop would. Nothing when there is no such datagram.
boost::asio::awaitable<std::optional<std::size_t>> ice_read_selected_pair(AgentInternal& agent,
                                                                          const CandidatePair& pair,
                                                                          std::span<std::uint8_t> buf);

// Runs `task` on the agent's executor, or on `on` (a strand of it), as one of the agent's tasks; nobody waits for
// it but the handle's close.
void ice_spawn(AgentInternal& agent, boost::asio::awaitable<void> task);
void ice_spawn_on(AgentInternal& agent, const boost::asio::any_io_executor& on, boost::asio::awaitable<void> task);

}  // namespace kestrune
