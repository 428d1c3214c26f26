#include "peer/peer_session.hpp"

#include "peer/candidate_policy.hpp"
#include "peer/codecs.hpp"
#include "peer/offer_answer.hpp"
#include "peer/peer_state.hpp"
#include "peer/picture_sending.hpp"
#include "peer/relay_hold.hpp"
#include "peer/rtcp_feedback.hpp"
#include "peer/signalling.hpp"
#include "peer/stream_control.hpp"
#include "peer/viewer_channel.hpp"
#include "peer/test_viewer.hpp"

#include "input/injector.hpp"
#include "input/input_thread.hpp"
#include "rtc/peer_connection.hpp"
#include "state/connection_mode.hpp"
#include "state/input_area.hpp"
#include "video/main_picture.hpp"
#include "video/video_switches.hpp"

#include "base/async/close_signal.hpp"
#include "base/async/first_event.hpp"
#include "base/async/on_strand.hpp"
#include "base/async/run_blocking.hpp"
#include "base/async/runtime.hpp"
#include "base/output.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <variant>

namespace quill::peer {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t EARLY_CANDIDATES = 64;
constexpr auto RELAY_DECISION = 3s;

// The records of one session. Everything a handler, task or thread shares is held by shared_ptr.
struct PeerSession {
    PeerSession(PeerServices services, state::PeerSessionSettings given) : settings(std::move(given)) {
        channel.services = std::move(services);
    }
    state::PeerSessionSettings settings;
    std::shared_ptr<rtc::PeerConnection> connection;
    std::shared_ptr<RelayHold> hold = std::make_shared<RelayHold>();
    SessionTracks tracks;
    std::optional<video::CaptureSubscription> capture;
    SharedFlag main_keyframe_flag;
    std::array<std::shared_ptr<LockedLimiter>, 3> limiters{std::make_shared<LockedLimiter>(),
                                                           std::make_shared<LockedLimiter>(),
                                                           std::make_shared<LockedLimiter>()};
    ConnectionSignals signals;
    std::shared_ptr<state::InputArea> input_area = state::new_input_area();
    std::shared_ptr<input::InputThread> input;
    std::shared_ptr<StreamControl> streams = new_stream_control();
    std::uint64_t session_id = 0;
    std::vector<CandidateMessage> pending_candidates;
    bool answered = false;
    bool picture_live = false;
    bool relay_in_use = false;
    bool relay_timer_armed = false;
    base::async::SessionClock::time_point relay_due{};  // the relay decision's time, once armed
    TrackSenders senders;
    ViewerChannelRun channel;  // data channels, sound, caret and viewer updates
    asio::any_io_executor runtime;  // the runtime's own, for the channels' tasks
    std::optional<std::string> next_text;  // taken by the wait's poll
    bool holds_mapped_port = false;
    // Fired when the caller gives the session up. Every wait races it and every new wait checks it first, so a
    // stop is never lost between two waits, whatever thread it comes from.
    base::async::CloseSignal stop;
};

std::vector<rtc::IceServer> direct_servers(const state::PeerSessionSettings& settings) {
    if (settings.mapping_mode == state::MappingMode::test_only) return {};
    // On the mapped port the STUN query's wildcard socket would collide with the host sockets, and the router's
    // external address already gives what STUN would.
    if (settings.mapping_mode == state::MappingMode::router_forwards && settings.external_address) return {};
    if (settings.stun_urls.empty()) return {};  // the stack refuses an entry without URLs
    return {rtc::IceServer{settings.stun_urls, "", ""}};
}

// The direct list, then the relays when they may be used; the flag says whether they were added.
std::pair<std::vector<rtc::IceServer>, bool> full_servers(const state::PeerSessionSettings& settings) {
    auto servers = direct_servers(settings);
    bool any_url = false;
    for (const auto& relay : settings.relay_servers) any_url = any_url || !relay.urls.empty();
    if (!settings.relay_allowed || settings.mapping_mode == state::MappingMode::test_only || !any_url) {
        return {servers, false};
    }
    for (const auto& relay : settings.relay_servers) servers.push_back({relay.urls, relay.username, relay.credential});
    return {servers, true};
}

rtc::SettingEngine session_setting_engine(const state::PeerSessionSettings& settings, bool relays_added) {
    rtc::SettingEngine engine;
    // Until the relay decision our relay candidates are neither sent nor checked.
    engine.hold_relay_candidates = relays_added;
    if (settings.test_mode) {
        engine.ip_filter = [](const kestrune::IpAddress& ip) { return is_private_address(ip); };
        engine.mdns_mode = kestrune::MulticastDnsMode::Disabled;
        engine.prflx_acceptance_wait = kestrune::Duration::zero();
        base::err_line("Quillrest test viewer: ICE UDP sockets bind to this computer only");
    }
    if (settings.mapping_mode == state::MappingMode::router_forwards) {
        engine.udp_network = {settings.udp_port, settings.udp_port};
        if (settings.external_address) {
            engine.nat_1to1_ips = {*settings.external_address};
            engine.nat_1to1_candidate_type = kestrune::CandidateType::Host;
        }
    }
    return engine;
}

// Never ends by itself: stands in for an event that takes no part in this wait. Cancelled, it throws, so that
// it can never be taken for the race's winner.
asio::awaitable<void> never() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wake_or_never(std::shared_ptr<video::WakeHandle> wake, bool enabled) {
    if (!enabled) {
        co_await never();
    } else {
        co_await wake->wait();
    }
}

asio::awaitable<void> timer_or_never(base::async::SessionClock& clock, base::async::SessionClock::time_point due,
                                     bool enabled) {
    if (!enabled) {
        co_await never();
    } else {
        co_await clock.sleep_until(due);
    }
}

enum class Event { stopped, main_picture, connected, monitor, window, inbound, dropped, relay_timer };

// The viewer's candidate, before or after the answer.
asio::awaitable<void> take_viewer_candidate(PeerSession& session, CandidateMessage candidate) {
    if (!session.answered && session.pending_candidates.size() >= EARLY_CANDIDATES) co_return;
    if (session.settings.test_mode &&
        !is_local_candidate(candidate.candidate, session.channel.services.test_addresses->local_address_set().get())) {
        co_return;
    }
    if (hold_relay_candidate(*session.hold, candidate, session.relay_in_use)) co_return;
    if (!session.answered) {
        session.pending_candidates.push_back(std::move(candidate));
    } else {
        co_await add_viewer_candidate(*session.connection, candidate);
    }
}

asio::awaitable<void> release_hold(PeerSession& session, const char* line) {
    base::err_line(line);
    co_await release_relay_hold(*session.hold, *session.connection, session.settings.outbound,
                                session.settings.mapping_mode);
}

constexpr const char* NOT_UP = "Quillrest direct connection is not up. Sending the relay addresses now.";

// One picture pass once the connection is up: the newest frame of each picture into its track.
asio::awaitable<void> run_picture_pass(PeerSession& session) {
    if (!session.picture_live || !session.capture) co_return;
    PicturePass pass;
    pass.slots = {session.capture->slot, session.streams->monitor().slot, session.streams->window().slot};
    pass.force_flags = {session.main_keyframe_flag, session.streams->monitor().force_key_frame,
                        session.streams->window().force_key_frame};
    pass.limiters = session.limiters;
    pass.tracks = {session.tracks.picture, session.tracks.monitor, session.tracks.window};
    pass.test_mode = session.settings.test_mode;
    pass.stopping = [&session] { return session.stop.is_closed(); };
    co_await picture_pass(pass);
}

void go_live(PeerSession& session) {
    session.picture_live = true;
    session.capture->active->store(true);
    session.main_keyframe_flag->store(true);
    {
        std::lock_guard guard(session.limiters[MAIN_PICTURE]->lock);
        // The flag is set above either way; this only starts the spacing.
        (void)video::allow_forced_keyframe(session.limiters[MAIN_PICTURE]->limiter, std::chrono::steady_clock::now());
    }
    (void)session.capture->slot->take();  // a frame from before going live is dropped
}

// Takes the inbound queue's next text, or sees it finished.
bool take_inbound(PeerSession& session) {
    if (auto text = session.settings.inbound.try_receive(); text) {
        session.next_text = std::move(*text);
        return true;
    }
    return session.settings.inbound.is_finished();
}

// Waits for the next event: the first that is ready without waiting, in this order, else the first to come. A
// wake-up that loses the race may be taken and lost, which costs nothing: the pass after any event takes whatever
// frame waits, and going live is also read from the connected flag. A text is taken by the look, in its turn.
asio::awaitable<Event> next_event(PeerSession& session) {
    using base::async::event_source;
    using base::async::Woken;
    base::async::Priority rule;
    auto waiting = base::async::first_event(
        rule,
        event_source(
            Event::stopped, [&session] { return session.stop.is_closed(); },
            [&session] { return session.stop.wait(); }, Woken::taken),
        event_source(
            Event::main_picture, [&session] { return session.picture_live && session.capture->wake->try_take(); },
            [&session] { return wake_or_never(session.capture->wake, session.picture_live); }, Woken::taken),
        event_source(
            Event::connected,
            [&session] { return !session.picture_live && session.signals.connected_wake->try_take(); },
            [&session] { return wake_or_never(session.signals.connected_wake, !session.picture_live); }, Woken::taken),
        event_source(
            Event::monitor, [&session] { return session.streams->monitor().wake->try_take(); },
            [&session] { return wake_or_never(session.streams->monitor().wake, true); }, Woken::taken),
        event_source(
            Event::window, [&session] { return session.streams->window().wake->try_take(); },
            [&session] { return wake_or_never(session.streams->window().wake, true); }, Woken::taken),
        event_source(
            Event::inbound, [&session] { return take_inbound(session); },
            [&session] { return session.settings.inbound.wait_ready(); }, Woken::look_again),
        event_source(
            Event::dropped,
            [&session] { return session.relay_timer_armed && session.signals.dropped_wake->try_take(); },
            [&session] { return wake_or_never(session.signals.dropped_wake, session.relay_timer_armed); },
            Woken::taken),
        event_source(
            Event::relay_timer,
            [&session] {
                return session.relay_timer_armed && session.channel.services.clock->now() >= session.relay_due;
            },
            [&session] {
                return timer_or_never(*session.channel.services.clock, session.relay_due, session.relay_timer_armed);
            },
            Woken::taken));
    co_return co_await std::move(waiting);
}

// Before the answer: true when an offer was answered, false when the queue closed or the session was stopped.
asio::awaitable<base::Result<bool>> wait_for_offer(PeerSession& session) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        if (session.stop.is_closed()) co_return false;
        auto receiving = session.settings.inbound.receive();
        auto stopped = session.stop.wait();
        // GCC 12: named before the co_await, not built inside it
        auto race = std::move(receiving) || std::move(stopped);
        auto won = co_await std::move(race);
        if (won.index() == 1) co_return false;
        auto text = std::move(std::get<0>(won));
        if (!text) co_return false;
        auto message = parse_client_message(*text);
        if (!message) continue;
        if (message->type == "webrtc_ice_candidate" && message->candidate) {
            // GCC 12: named before the co_await, not built inside it
            auto taking = take_viewer_candidate(session, std::move(*message->candidate));
            co_await std::move(taking);
        } else if (message->type == "webrtc_offer" && message->offer) {
            auto answering = answer_offer(session.connection, session.tracks, std::move(message->offer->sdp),
                                          session.settings.outbound);
            auto answered = co_await std::move(answering);
            if (!answered) co_return answered.error();
            session.senders = std::move(*answered);
            session.answered = true;
            co_return true;
        }
    }
}

void start_feedback_readers(PeerSession& session, const asio::any_io_executor& executor) {
    const std::uint64_t viewer_key = NEXT_VIEWER_KEY.fetch_add(1);
    const std::array<std::shared_ptr<rtc::RtpSender>, 3> senders{session.senders.picture, session.senders.monitor,
                                                                  session.senders.window};
    for (std::uint8_t slot = 0; slot < 3; ++slot) {
        if (!senders[slot]) continue;
        FeedbackContext context;
        context.slot = slot;
        context.viewer_key = viewer_key;
        context.key_frame_flags = {session.main_keyframe_flag, session.streams->monitor().force_key_frame,
                                   session.streams->window().force_key_frame};
        context.limiters = session.limiters;
        asio::co_spawn(executor, read_rtcp_feedback(senders[slot], std::move(context)), asio::detached);
    }
}

// The inbound text after the answer.
asio::awaitable<void> handle_inbound(PeerSession& session, const std::string& text) {
    auto message = parse_client_message(text);
    if (!message) co_return;
    if (message->type == "webrtc_offer" && message->offer) {
        base::err_line("Quillrest: a second offer was not applied, so the relay allocation stays up.");
        session.relay_timer_armed = false;
        if (session.relay_in_use && !relay_hold_released(*session.hold)) co_await release_hold(session, NOT_UP);
    } else if (message->type == "webrtc_ice_candidate" && message->candidate) {
        // GCC 12: named before the co_await, not built inside it
        auto taking = take_viewer_candidate(session, std::move(*message->candidate));
        co_await std::move(taking);
    }
}

// The loop after the answer; returns when the inbound queue is closed or the session is stopped.
asio::awaitable<void> session_loop(PeerSession& session) {
    for (;;) {
        co_await run_picture_pass(session);
        const Event event = co_await next_event(session);
        switch (event) {
            case Event::stopped:
                co_return;
            case Event::connected:
                go_live(session);
                break;
            case Event::inbound: {
                if (!session.next_text) co_return;  // the queue is closed and drained
                const std::string text = std::move(*session.next_text);
                session.next_text.reset();
                co_await handle_inbound(session, text);
                break;
            }
            case Event::dropped:
                session.relay_timer_armed = false;
                if (!session.signals.connected->load()) {
                    co_await release_hold(session,
                                          "Quillrest direct connection dropped. Sending the relay addresses now.");
                }
                break;
            case Event::relay_timer:
                session.relay_timer_armed = false;
                if (session.signals.connected->load() &&
                    session.connection->connection_state() == rtc::PeerConnectionState::Connected) {
                    clear_held_candidates(*session.hold);
                    state::CONNECTION_MODE.store(1);
                } else {
                    co_await release_hold(session, NOT_UP);
                }
                break;
            default:
                break;
        }
        // A connected wake-up lost to a race is read from the flag.
        if (!session.picture_live && session.signals.connected->load()) go_live(session);
    }
}

// Set-up up to the handlers; an error ends the session.
asio::awaitable<base::Result<void>> set_up(PeerSession& session) {
    // A test viewer's session confines itself to this computer's addresses: without a stored set yet, it lists them.
    auto& test_addresses = *session.channel.services.test_addresses;
    if (session.settings.test_mode && !test_addresses.local_address_set()) {
        auto listed = co_await local_interface_addresses();
        test_addresses.store_local_addresses(std::move(listed));
    }
    // The router forwards its port to one place: one session with the mapping holds it, another runs unmapped.
    if (session.settings.mapping_mode == state::MappingMode::router_forwards) {
        if (MAPPED_PORT_CLAIMED.exchange(true)) {
            base::err_line("Quillrest: another viewer holds the router port, so this one connects without it.");
            session.settings.mapping_mode = state::MappingMode::unmapped;
        } else {
            session.holds_mapped_port = true;
        }
    }
    const auto& settings = session.settings;
    rtc::MediaEngine media;
    rtc::MediaProcessors processors;
    if (auto registered = register_session_codecs(media, processors); !registered) co_return registered.error();

    // Configurations and awaited calls are named first: GCC 12 destroys temporaries of a co_await twice.
    auto full = full_servers(settings);
    bool relays_added = full.second;
    const auto setting_engine = session_setting_engine(settings, relays_added);
    rtc::RtcConfiguration configuration;
    configuration.ice_servers = std::move(full.first);
    // Made from a task of the runtime, which the connection takes for its own work, not from the session's strand.
    auto create_full = asio::co_spawn(
        session.runtime, rtc::PeerConnection::create(configuration, setting_engine, media, processors),
        asio::use_awaitable);
    auto created = co_await std::move(create_full);
    if (!created && relays_added) {
        base::err_line("Quillrest could not use the relay and will stay on a direct connection.");
        relays_added = false;
        rtc::RtcConfiguration direct;
        direct.ice_servers = direct_servers(settings);
        auto create_direct = asio::co_spawn(
            session.runtime, rtc::PeerConnection::create(direct, setting_engine, media, processors),
            asio::use_awaitable);
        created = co_await std::move(create_direct);
    }
    if (!created) co_return created.error();
    session.connection = *created;
    session.relay_in_use = relays_added;

    auto tracks = make_session_tracks();
    if (!tracks) co_return tracks.error();
    session.tracks = std::move(*tracks);

    auto subscribed = co_await video::subscribe_capture_async();
    if (!subscribed) co_return subscribed.error();
    session.capture.emplace(std::move(*subscribed));
    session.main_keyframe_flag = session.capture->force_key_frame;

    auto input = input::start_input_thread(
        input::share_injector(input::new_injector(session.input_area, *session.channel.services.input_lock)));
    if (!input) co_return input.error();
    session.input = std::move(*input);

    auto candidates = std::make_shared<LocalCandidateContext>(settings.outbound);
    candidates->hold = session.hold;
    candidates->test_line_printed = std::make_shared<std::atomic<bool>>(false);
    candidates->mapping_mode = settings.mapping_mode;
    candidates->test_mode = settings.test_mode;
    candidates->relay_in_use = session.relay_in_use;
    if (settings.test_mode) candidates->local_addresses = test_addresses.local_address_set();
    session.connection->on_ice_candidate(
        [candidates](std::optional<rtc::IceCandidateInit> candidate) { handle_local_candidate(*candidates, candidate); });

    session.session_id = NEXT_SESSION_ID.fetch_add(1);
    auto signals = session.signals;
    auto flag = session.main_keyframe_flag;
    const auto session_id = session.session_id;
    session.connection->on_connection_state_change([signals, flag, session_id](rtc::PeerConnectionState state) {
        log_peer_state(signals, *flag, session_id, state);
    });
    const ViewerChannelShares shares{session.input, &*session.capture, session.input_area, session.streams,
                                     session.main_keyframe_flag, session.limiters[MAIN_PICTURE], session.session_id,
                                     settings.test_mode};
    start_viewer_channel(session.channel, *session.connection, session.runtime, shares);
    co_return base::Result<void>{};
}

// Every end takes these steps for what exists. Joins run on the blocking pool, so that sessions ending together
// never hold the runtime's workers; the input thread is always joined and the connection always closed.
asio::awaitable<void> end_session(PeerSession& session) {
    if (session.capture) {
        auto capture = std::move(*session.capture);
        session.capture.reset();
        // GCC 12: named before the co_await, not built inside it
        auto releasing = video::release_capture(std::move(capture));
        co_await std::move(releasing);
    }
    auto streams = session.streams;
    auto stop_streams = [streams] {
        stop_all_streams(*streams);
        return base::Result<void>{};
    };
    // A stream that will not stop is given up with the session.
    (void)co_await base::async::run_blocking(std::move(stop_streams));
    co_await end_viewer_workers(session.channel);
    if (session.connection) co_await session.connection->close();
    co_await end_viewer_channel(session.channel);
    if (session.input) {
        std::shared_ptr<input::InputThread> input(std::move(session.input));
        input->queue.reset();
        auto join_input = [input] {
            input->stop_and_join();
            return base::Result<void>{};
        };
        // The input thread ends with the session either way.
        (void)co_await base::async::run_blocking(std::move(join_input));
    }
    video::forget_session_drops(session.session_id);
    if (session.holds_mapped_port) MAPPED_PORT_CLAIMED.store(false);
}

// A session with what its caller waits on: the end and its result.
struct SessionRun {
    SessionRun(PeerServices services, state::PeerSessionSettings settings, asio::any_io_executor given)
        : session(std::move(services), std::move(settings)), executor(std::move(given)) {
        session.runtime = executor;
    }
    PeerSession session;
    asio::any_io_executor executor;  // the runtime's, for the tasks the session leaves running
    base::async::CloseSignal finished;
    base::Result<void> result;
};

// One session from set-up to end, on a strand of its own. Only `session.stop` ends it early, never a cancellation, so
// the end steps always run.
asio::awaitable<void> run_session(std::shared_ptr<SessionRun> run) {
    PeerSession& session = run->session;
    base::Result<void> result;
    try {
        auto prepared = co_await set_up(session);
        if (!prepared) {
            result = prepared.error();
        } else {
            auto offered = co_await wait_for_offer(session);
            if (!offered) {
                result = offered.error();
            } else if (*offered) {
                auto pending = std::move(session.pending_candidates);
                for (const auto& candidate : pending) co_await add_viewer_candidate(*session.connection, candidate);
                start_feedback_readers(session, run->executor);
                auto workers = start_viewer_workers(session.channel, run->executor, session.tracks, *session.capture);
                if (!workers) {
                    result = workers.error();
                } else {
                    session.relay_due = session.channel.services.clock->now() + RELAY_DECISION;
                    session.relay_timer_armed = session.relay_in_use;
                    co_await session_loop(session);
                }
            }
        }
    } catch (const std::exception& e) {
        result = base::Error(std::string("the session failed: ") + e.what());
    }
    co_await end_session(session);
    run->result = std::move(result);
    run->finished.close();
}

}  // namespace

asio::awaitable<base::Result<void>> run_peer_session(PeerServices services, state::PeerSessionSettings settings) {
    // Callers run this on a strand of their own; the connection and the session's tasks belong on the runtime
    // beneath it, or one viewer's whole network work would take turns on that strand.
    auto current = co_await asio::this_coro::executor;
    auto executor = base::async::beneath_strands(std::move(current));
    auto run = std::make_shared<SessionRun>(std::move(services), std::move(settings), executor);
    // The session itself is spawned apart: the caller's cancellation (say the losing side of the website
    // session's race) may come from another worker thread while the session runs, and Asio does not carry that
    // safely into a wait being set up. Here it only fires the stop signal, which the session never misses.
    base::async::spawn_on_strand(asio::make_strand(executor), run_session, run);
    try {
        co_await run->finished.wait();
    } catch (const boost::system::system_error&) {
        run->session.stop.close();
    }
    // Given up or not, the caller returns only once the end steps are done.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await run->finished.wait();
    co_return std::move(run->result);
}

}  // namespace quill::peer
