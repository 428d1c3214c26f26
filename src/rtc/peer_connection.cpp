#include "rtc/peer_connection.hpp"

#include "rtc/media_negotiation.hpp"
#include "rtc/srtp_transport.hpp"

#include "ice/candidate/candidate_line.hpp"
#include "ice/util/random_strings.hpp"

#include "base/async/both.hpp"
#include "base/async/channel.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/with_timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

namespace quill::rtc {

namespace asio = boost::asio;

namespace {
// The most an answer waits for the host candidates it carries; they normally take well under a millisecond.
constexpr auto HOST_CANDIDATES_WAIT = std::chrono::seconds(1);
}  // namespace
namespace async = base::async;
using base::Error;
using base::Result;
using namespace std::chrono_literals;

std::string_view peer_connection_state_name(PeerConnectionState state) {
    switch (state) {
        case PeerConnectionState::New: return "new";
        case PeerConnectionState::Connecting: return "connecting";
        case PeerConnectionState::Connected: return "connected";
        case PeerConnectionState::Disconnected: return "disconnected";
        case PeerConnectionState::Failed: return "failed";
        case PeerConnectionState::Closed: return "closed";
    }
    return "unknown";
}

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
    Impl(asio::any_io_executor e, SettingEngine s, MediaEngine m, MediaProcessors p)
        : executor(e), strand(asio::make_strand(e)), settings(std::move(s)), media(std::move(m)), processors(p) {}

    asio::any_io_executor executor;
    // Handlers are called from here, one at a time, in the order of their events.
    asio::strand<asio::any_io_executor> strand;
    SettingEngine settings;
    const MediaEngine media;
    const MediaProcessors processors;
    std::optional<Certificate> certificate;
    // Made with the certificate, so that the DTLS transport made once the answer is out costs next to nothing.
    std::shared_ptr<const DtlsContext> dtls_context;
    std::shared_ptr<kestrune::IceAgent> agent;
    std::weak_ptr<PeerConnection> owner;

    mutable std::mutex mutex;
    std::optional<SessionDescription> remote;
    const SdpMedia* remote_transport = nullptr;  // inside `remote`: the section everything is bundled on
    const SdpMedia* remote_data = nullptr;       // inside `remote`: the data channel section, once answered
    std::size_t transport_index = 0;
    std::vector<std::shared_ptr<RtpSender>> senders;  // in the order of add_track
    std::vector<MediaSectionPlan> media_plans;        // from the offer
    std::string cname;
    std::shared_ptr<SrtpTransport> srtp;
    std::optional<SessionDescription> local;
    std::vector<std::string> gathered;  // our candidates so far, "candidate:...", each once
    bool gathering_done = false;
    // Candidate events wait here until the answer is out, as a browser gives none before its description.
    bool answer_out = false;
    std::vector<std::optional<IceCandidateInit>> before_answer;
    bool answered = false;
    bool closing = false;
    bool transports_up = false;
    std::shared_ptr<DtlsTransport> dtls;
    std::shared_ptr<SctpTransport> sctp;
    std::optional<async::Sender<bool>> cancel_connect;
    std::string failure;
    CandidateHandler candidate_handler;
    StateHandler state_handler;
    ChannelHandler channel_handler;

    async::CloseSignal connect_task_ended;
    async::CloseSignal answer_given;  // create_answer() has returned (or given up)
    async::CloseSignal settled;  // connected, failed or closed

    // Moves to `next` unless closed (or failed, for anything but closed); the handler hears it on the strand.
    void set_state(PeerConnectionState next) {
        auto connection = owner.lock();
        if (!connection) return;
        StateHandler handler;
        {
            std::lock_guard lock(mutex);
            const auto now = connection->state_.load();
            if (now == next || now == PeerConnectionState::Closed) return;
            if (now == PeerConnectionState::Failed && next != PeerConnectionState::Closed) return;
            if (closing && next != PeerConnectionState::Closed) return;
            connection->state_.store(next);
            handler = state_handler;
        }
        if (next == PeerConnectionState::Connected || next == PeerConnectionState::Failed ||
            next == PeerConnectionState::Closed) {
            settled.close();
        }
        if (handler) asio::post(strand, [handler, next] { handler(next); });
    }

    bool is_closing() const {
        std::lock_guard lock(mutex);
        return closing;
    }

    void fail(std::string why) {
        {
            std::lock_guard lock(mutex);
            if (failure.empty()) failure = std::move(why);
        }
        set_state(PeerConnectionState::Failed);
    }

    // What the answer agreed on for the transports, read once.
    struct TransportPlan {
        std::string ufrag, pwd;
        std::vector<SdpFingerprint> fingerprints;
        DtlsRole role = DtlsRole::Client;
        bool data = false;   // a data channel section was accepted
        bool media = false;  // a media section carries a track of ours
        std::uint16_t sctp_port = SCTP_PORT;
        std::uint32_t remote_max_message_size = DEFAULT_MAX_MESSAGE_SIZE;
    };

    // The steps of the answer and of the connection it starts, in their order.
    Result<SessionDescription> answer_offer(const std::pair<std::string, std::string>& credentials,
                                            async::Sender<bool> cancel);
    static asio::awaitable<void> connect(std::shared_ptr<PeerConnection> pc, async::Receiver<bool> cancel);
    TransportPlan transport_plan() const;
    asio::awaitable<Result<std::shared_ptr<kestrune::PacketConn>>> connect_ice(const TransportPlan& plan,
                                                                             async::Receiver<bool> cancel);
    // The DTLS transport without its packet connection, which ICE gives later.
    asio::awaitable<Result<std::shared_ptr<DtlsTransport>>> make_dtls(const TransportPlan& plan);
    // The DTLS transport and, when the answer accepted data channels, the association over it: both made while
    // the checks run, so that once ICE has a path the handshake's first flight is all that is left to do.
    struct Carriers {
        std::shared_ptr<DtlsTransport> dtls;
        std::shared_ptr<SctpTransport> association;
    };
    asio::awaitable<Result<Carriers>> make_carriers(const TransportPlan& plan);
    std::shared_ptr<SrtpTransport> make_srtp(std::shared_ptr<kestrune::PacketConn> conn, DtlsTransport& carrier);
    // Keeps what is given for close() to take; false once close() has begun (it takes them from here).
    bool keep(std::shared_ptr<DtlsTransport> d, std::shared_ptr<SrtpTransport> m, std::shared_ptr<SctpTransport> c);
    Result<void> start_media(const DtlsTransport& keyed_by, const std::shared_ptr<SrtpTransport>& layer);
    // The association for the data channels over `carrier`, with its handlers, not yet begun.
    Result<std::shared_ptr<SctpTransport>> make_association(const TransportPlan& plan,
                                                            std::shared_ptr<DtlsTransport> carrier);
    // The handshake, then the media's keys; on a failure the association (if any) is closed, which ends its start.
    static asio::awaitable<Result<void>> handshake_and_keys(std::shared_ptr<PeerConnection> pc,
                                                            std::shared_ptr<DtlsTransport> carrier,
                                                            std::shared_ptr<SrtpTransport> layer,
                                                            std::shared_ptr<SctpTransport> association);
    // A close_notify or an ABORT from the viewer: the connection closes as close() would.
    void closed_by_viewer(bool only_once_up);
    void came_up();
    // Adds a candidate line to those the local description carries, once (under the mutex).
    void keep_gathered(std::string line) {
        if (std::find(gathered.begin(), gathered.end(), line) == gathered.end()) gathered.push_back(std::move(line));
    }
};

namespace {

kestrune::IceAgentConfig agent_config(const RtcConfiguration& c, const SettingEngine& s) {
    kestrune::IceAgentConfig a;
    for (const auto& server : c.ice_servers) {
        for (const auto& text : server.urls) {
            auto url = kestrune::ice_url_parse(text);
            if (!url) continue;  // checked by create() first
            if (url->scheme == kestrune::SchemeType::Turn || url->scheme == kestrune::SchemeType::Turns) {
                url->username = server.username;
                url->password = server.credential;
            }
            a.server_urls.push_back(std::move(*url));
        }
    }
    a.udp_network = s.udp_network;
    a.mdns_mode = s.mdns_mode;
    a.mdns_host_name = s.mdns_host_name;
    a.network_types = s.network_types;
    a.candidate_types = s.candidate_types;
    a.nat_1to1_ips = s.nat_1to1_ips;
    a.nat_1to1_candidate_type = s.nat_1to1_candidate_type;
    a.interface_filter = s.interface_filter;
    a.ip_filter = s.ip_filter;
    a.network_access = s.network_access;
    a.disconnected_timeout = s.disconnected_timeout;
    a.failed_timeout = s.failed_timeout;
    a.keepalive_interval = s.keepalive_interval;
    a.prflx_acceptance_wait = s.prflx_acceptance_wait;
    a.hold_relay_candidates = s.hold_relay_candidates;
    a.is_controlling = false;  // the offerer controls
    a.clock = s.clock;
    return a;
}

std::string candidate_value(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
    if (line.starts_with("a=")) line.erase(0, 2);
    return line;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<PeerConnection>>> PeerConnection::create(RtcConfiguration configuration,
                                                                                SettingEngine settings,
                                                                                MediaEngine media,
                                                                                MediaProcessors processors) {
    for (const auto& server : configuration.ice_servers) {
        if (server.urls.empty()) co_return Error("an ICE server without URLs");
        for (const auto& text : server.urls) {
            auto url = kestrune::ice_url_parse(text);
            if (!url) co_return Error("ICE server URL " + text + ": " + url.error().text());
            const bool turn = url->scheme == kestrune::SchemeType::Turn || url->scheme == kestrune::SchemeType::Turns;
            if (turn && (server.username.empty() || server.credential.empty())) {
                co_return Error("TURN server " + text + " without a username and credential");
            }
        }
    }
    auto executor = co_await asio::this_coro::executor;
    auto impl = std::make_shared<Impl>(executor, settings, std::move(media), processors);
    impl->cname = kestrune::ice_random_string(16, kestrune::RUNES_ALPHA);
    if (configuration.certificate) {
        impl->certificate = std::move(configuration.certificate);
    } else {
        auto c = Certificate::generate();
        if (!c) co_return std::move(c).error();
        impl->certificate = std::move(*c);
    }
    // Made now, before the offer in a session, rather than beside the answer, where it held up the answer's return
    // by about its own cost. Should it fail, the DTLS transport tries again and reports why.
    if (auto context = DtlsContext::create(*impl->certificate, impl->settings.srtp_profiles)) {
        impl->dtls_context = std::move(*context);
    }
    SrtpSession::prepare_library();
    auto agent = co_await kestrune::ice_agent_new(agent_config(configuration, settings));
    if (!agent) co_return Error("ICE agent: " + agent.error().text());
    impl->agent = *agent;

    std::shared_ptr<PeerConnection> pc(new PeerConnection());
    pc->impl_ = impl;
    impl->owner = pc;

    std::weak_ptr<Impl> weak = impl;
    kestrune::ice_on_candidate(*impl->agent, [weak](std::shared_ptr<kestrune::Candidate> c) -> asio::awaitable<void> {
        auto s = weak.lock();
        if (!s) co_return;
        CandidateHandler handler;
        std::optional<IceCandidateInit> init;
        {
            std::lock_guard lock(s->mutex);
            if (c) {
                const std::string mid = s->remote_transport ? s->remote_transport->mid : std::string();
                init = IceCandidateInit{"candidate:" + c->marshal(), mid, static_cast<int>(s->transport_index)};
                s->keep_gathered(init->candidate);
            } else {
                s->gathering_done = true;
            }
            if (!s->answer_out) {
                s->before_answer.push_back(std::move(init));
                co_return;
            }
            handler = s->candidate_handler;
        }
        if (!handler) co_return;
        asio::post(s->strand, [handler, init] { handler(init); });
    });
    kestrune::ice_on_connection_state_change(*impl->agent,
                                             [weak](kestrune::ConnectionState state) -> asio::awaitable<void> {
        auto s = weak.lock();
        if (!s) co_return;
        bool up = false;
        {
            std::lock_guard lock(s->mutex);
            up = s->transports_up;
        }
        switch (state) {
            case kestrune::ConnectionState::Failed:
                s->fail("ICE failed: no path to the peer is left");
                break;
            case kestrune::ConnectionState::Disconnected:
                if (up) s->set_state(PeerConnectionState::Disconnected);
                break;
            case kestrune::ConnectionState::Connected:
            case kestrune::ConnectionState::Completed:
                if (up) s->set_state(PeerConnectionState::Connected);
                break;
            default:
                break;
        }
        co_return;
    });
    co_return pc;
}

PeerConnection::~PeerConnection() = default;

void PeerConnection::on_ice_candidate(CandidateHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->candidate_handler = std::move(handler);
}
void PeerConnection::on_connection_state_change(StateHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->state_handler = std::move(handler);
}
void PeerConnection::on_data_channel(ChannelHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->channel_handler = std::move(handler);
}

const Certificate& PeerConnection::certificate() const { return *impl_->certificate; }

std::optional<SessionDescription> PeerConnection::remote_description() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->remote;
}

std::optional<std::string> PeerConnection::local_description() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->local) return std::nullopt;
    SessionDescription now = *impl_->local;
    if (impl_->transport_index < now.media.size()) {
        SdpMedia& m = now.media[impl_->transport_index];
        for (const std::string& c : impl_->gathered) {
            m.attributes.push_back({"candidate", c.substr(10)});
            m.candidates.push_back(c);
        }
        if (impl_->gathering_done) {
            m.attributes.push_back({"end-of-candidates", std::nullopt});
            m.end_of_candidates = true;
        }
    }
    return write_sdp(now);
}

std::optional<SrtpKeys> PeerConnection::srtp_keys() const {
    std::shared_ptr<DtlsTransport> dtls;
    {
        std::lock_guard lock(impl_->mutex);
        dtls = impl_->dtls;
    }
    return dtls ? dtls->srtp_keys() : std::nullopt;
}

kestrune::GatheringState PeerConnection::ice_gathering_state() const {
    return impl_->agent->gathering_state();
}

std::string PeerConnection::failure() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->failure;
}

Result<std::shared_ptr<RtpSender>> PeerConnection::add_track(std::shared_ptr<SampleTrack> track) {
    if (!track) return Error("no track to add");
    bool known = false;
    for (const auto& c : impl_->media.codecs(track->kind()))
        known = known || same_mime_type(c.capability.mime_type, track->codec().mime_type);
    if (!known) return Error("track " + track->id() + ": no codec for " + track->codec().mime_type);
    std::lock_guard lock(impl_->mutex);
    if (impl_->closing) return Error("the connection is closed");
    if (impl_->remote) return Error("tracks are added before the remote offer");
    auto sender = std::make_shared<RtpSender>(track, impl_->cname);
    if (auto bound = track->bind(sender); !bound) return bound.error();
    impl_->senders.push_back(sender);
    return sender;
}

std::vector<std::shared_ptr<RtpSender>> PeerConnection::senders() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->senders;
}

namespace {

// Our answer for each RTP section of the plan: sending the track placed on it, or inactive.
std::vector<SdpMediaAnswer> media_answers(const std::vector<MediaSectionPlan>& plans,
                                          const std::vector<std::shared_ptr<RtpSender>>& senders,
                                          const std::string& cname) {
    std::vector<SdpMediaAnswer> out;
    for (const auto& plan : plans) {
        SdpMediaAnswer a;
        a.section = plan.section;
        a.payload_type = plan.codec.payload_type;
        const auto& c = plan.codec.capability;
        a.rtpmap = std::string(encoding_name(c.mime_type)) + "/" + std::to_string(c.clock_rate);
        if (c.channels > 1) a.rtpmap += "/" + std::to_string(c.channels);
        a.fmtp = c.sdp_fmtp_line;
        a.feedback = plan.feedback;
        a.extensions = plan.extensions;
        a.reduced_size = plan.reduced_size;
        if (plan.track) {
            const auto& sender = senders[*plan.track];
            a.send = true;
            a.ssrc = sender->ssrc();
            a.cname = cname;
            a.stream_id = sender->track()->stream_id();
            a.track_id = sender->track()->id();
        }
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace

asio::awaitable<Result<void>> PeerConnection::set_remote_offer(std::string sdp) {
    auto parsed = parse_sdp(sdp);
    if (!parsed) co_return std::move(parsed).error().with_context("the remote offer");
    std::vector<TrackWish> wishes;
    for (const auto& sender : senders()) wishes.push_back({sender->track()->kind(), sender->track()->codec()});
    auto plans = plan_media(*parsed, impl_->media, wishes);
    std::vector<SdpMediaAnswer> answers;
    for (const auto& plan : plans) answers.push_back({plan.section});
    const std::size_t transport = transport_section(*parsed, answers);
    if (transport == std::string::npos) {
        co_return Error(impl_->media.has(MediaKind::Audio) || impl_->media.has(MediaKind::Video)
                            ? "the remote offer has no data channel or media section we can answer"
                            : "the remote offer has no data channel section");
    }
    const SdpMedia& t = parsed->media[transport];
    if (parsed->ice_ufrag_of(t).empty() || parsed->ice_pwd_of(t).empty()) {
        co_return Error("the remote offer has no ICE credentials");
    }
    if (parsed->fingerprints_of(t).empty()) co_return Error("the remote offer has no DTLS fingerprint");
    std::vector<std::string> candidates;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closing) co_return Error("the connection is closed");
        if (impl_->remote) co_return Error("renegotiation is not supported: the remote offer is already set");
        impl_->remote = std::move(*parsed);
        impl_->transport_index = transport;
        impl_->remote_transport = &impl_->remote->media[transport];
        impl_->media_plans = std::move(plans);
        candidates = impl_->remote_transport->candidates;
    }
    // A candidate the agent refuses is left out.
    for (auto& c : candidates) (void)co_await add_ice_candidate(std::move(c));
    co_return Result<void>{};
}

asio::awaitable<Result<std::string>> PeerConnection::create_answer() {
    auto self = shared_from_this();
    auto credentials = co_await kestrune::ice_local_credentials(*impl_->agent);
    // The checks' cancel is in place before anyone can see the answer made, so a close() from here on stops them.
    auto [cancel_tx, cancel_rx] = async::make_channel<bool>(1);
    auto answer = impl_->answer_offer(credentials, std::move(cancel_tx));
    if (!answer) co_return std::move(answer).error();
    impl_->set_state(PeerConnectionState::Connecting);
    const auto gathering = kestrune::ice_agent_gather_candidates(*impl_->agent);
    if (!gathering) impl_->fail("ICE gathering: " + gathering.error().text());
    // The rest comes up in the background.
    auto connecting = Impl::connect(self, std::move(cancel_rx));
    asio::co_spawn(impl_->executor, std::move(connecting), asio::detached);
    struct Given {
        async::CloseSignal signal;
        ~Given() { signal.close(); }
    } given{impl_->answer_given};
    if (gathering) {
        // The host candidates cost no round trip: the answer carries them, so the viewer checks us as soon as it
        // has the answer instead of after a trickle.
        auto host = kestrune::ice_host_candidates_gathered(*impl_->agent);
        // After the wait the answer goes with what was gathered.
        (void)co_await async::with_timeout(std::move(host), HOST_CANDIDATES_WAIT, *impl_->settings.clock);
        const auto locals = co_await kestrune::ice_local_candidates(*impl_->agent);
        std::lock_guard lock(impl_->mutex);
        for (const auto& c : locals) impl_->keep_gathered("candidate:" + c->marshal());
    }
    auto described = local_description();
    {
        // Posted under the lock, so that no later candidate overtakes these.
        std::lock_guard lock(impl_->mutex);
        impl_->answer_out = true;
        auto held = std::exchange(impl_->before_answer, {});
        if (auto handler = impl_->candidate_handler) {
            for (auto& init : held) asio::post(impl_->strand, [handler, init = std::move(init)] { handler(init); });
        }
    }
    co_return base::ok(described ? *described : write_sdp(*answer));
}

// ---- the answer and the chain of transports it starts ----

Result<SessionDescription> PeerConnection::Impl::answer_offer(const std::pair<std::string, std::string>& credentials,
                                                             async::Sender<bool> cancel) {
    std::lock_guard lock(mutex);
    if (closing) return Error("the connection is closed");
    if (!remote) return Error("no remote offer to answer");
    if (answered) return Error("already answered");
    AnswerParams params;
    params.ice_ufrag = credentials.first;
    params.ice_pwd = credentials.second;
    params.fingerprint = certificate->fingerprint();
    params.setup = settings.answer_setup;
    params.max_message_size = settings.max_message_size;
    params.media = media_answers(media_plans, senders, cname);
    auto answer = make_answer(*remote, params);
    if (!answer) return answer;
    // What the answer accepted: the data channel section, and the sections our tracks go out on.
    for (std::size_t i = 0; i < answer->media.size(); ++i) {
        if (answer->media[i].port != 0 && remote->media[i].is_data_channel()) remote_data = &remote->media[i];
    }
    for (const auto& plan : media_plans) {
        if (!plan.track || answer->media[plan.section].port == 0) continue;
        RtpExtensionIds ids;
        for (const auto& [id, uri] : plan.extensions) {
            if (uri == ABS_SEND_TIME_URI) ids.abs_send_time = id;
            if (uri == PLAYOUT_DELAY_URI) ids.playout_delay = id;
        }
        senders[*plan.track]->place(plan.codec, ids, remote->media[plan.section].mid);
    }
    local = *answer;
    answered = true;
    cancel_connect.emplace(std::move(cancel));
    return answer;
}

PeerConnection::Impl::TransportPlan PeerConnection::Impl::transport_plan() const {
    std::lock_guard lock(mutex);
    TransportPlan plan;
    plan.ufrag = remote->ice_ufrag_of(*remote_transport);
    plan.pwd = remote->ice_pwd_of(*remote_transport);
    plan.fingerprints = remote->fingerprints_of(*remote_transport);
    plan.role = local->media[transport_index].setup == SdpSetup::Passive ? DtlsRole::Server : DtlsRole::Client;
    if (remote_data) {
        plan.data = true;
        plan.sctp_port = remote_data->sctp_port.value_or(SCTP_PORT);
        plan.remote_max_message_size = remote_data->max_message_size.value_or(DEFAULT_MAX_MESSAGE_SIZE);
    }
    for (const auto& m : media_plans) plan.media = plan.media || local->media[m.section].port != 0;
    return plan;
}

asio::awaitable<Result<std::shared_ptr<kestrune::PacketConn>>> PeerConnection::Impl::connect_ice(
    const TransportPlan& plan, async::Receiver<bool> cancel) {
    // The deadline cancels the checks through the same channel as close().
    auto deadline = [](std::weak_ptr<Impl> weak, async::CloseSignal ended, std::chrono::milliseconds limit,
                       std::shared_ptr<async::SessionClock> clock) -> asio::awaitable<void> {
        auto ended_in_time = co_await async::with_timeout(ended.wait(), limit, *clock);
        if (ended_in_time) co_return;
        if (auto i = weak.lock()) {
            std::lock_guard lock(i->mutex);
            if (i->cancel_connect) (void)i->cancel_connect->try_send(true);  // full: a cancel is already queued
        }
    };
    async::CloseSignal connect_ended;
    asio::co_spawn(executor, deadline(weak_from_this(), connect_ended, settings.ice_connect_timeout, settings.clock),
                   asio::detached);
    auto conn = co_await kestrune::ice_connect_controlled(*agent, std::move(cancel), plan.ufrag, plan.pwd);
    connect_ended.close();
    if (!conn) co_return Error("ICE found no path: " + conn.error().text());
    co_return *conn;
}

asio::awaitable<Result<std::shared_ptr<DtlsTransport>>> PeerConnection::Impl::make_dtls(const TransportPlan& plan) {
    // Not before the answer is out: made beside the answer's own work, it delayed the answer by about what it saves
    // later. Once the answer is out, the viewer's first check is still a signalling trip away.
    co_await answer_given.wait();
    DtlsConfig config{*certificate, plan.role, plan.fingerprints, settings.srtp_profiles};
    config.mtu = settings.dtls_mtu;
    config.handshake_timeout = settings.dtls_handshake_timeout;
    config.clock = settings.clock;
    config.context = dtls_context;
    auto made = DtlsTransport::create(executor, nullptr, std::move(config));
    if (!made) co_return made;
    (*made)->on_state_change([weak = weak_from_this()](DtlsState state) {
        auto i = weak.lock();
        if (!i) return;
        if (state == DtlsState::Failed) {
            std::shared_ptr<DtlsTransport> failed;
            {
                std::lock_guard lock(i->mutex);
                failed = i->dtls;
            }
            i->fail("DTLS failed: " + (failed ? failed->failure() : std::string()));
        }
        if (state == DtlsState::Closed) i->closed_by_viewer(false);  // close_notify
    });
    co_return made;
}

std::shared_ptr<SrtpTransport> PeerConnection::Impl::make_srtp(std::shared_ptr<kestrune::PacketConn> conn,
                                                               DtlsTransport& carrier) {
    auto made = std::make_shared<SrtpTransport>(std::move(conn));
    carrier.on_rtp([made](std::span<const std::uint8_t> d) { made->take_datagram(d); });
    // Each compound goes to every sender whose source it names.
    made->on_rtcp([weak = weak_from_this()](std::span<const std::uint8_t> compound) {
        auto i = weak.lock();
        if (!i) return;
        std::vector<std::shared_ptr<RtpSender>> to;
        {
            std::lock_guard lock(i->mutex);
            to = i->senders;
        }
        route_rtcp(compound, to, i->settings.clock->now());
    });
    return made;
}

bool PeerConnection::Impl::keep(std::shared_ptr<DtlsTransport> d, std::shared_ptr<SrtpTransport> m,
                                std::shared_ptr<SctpTransport> c) {
    std::lock_guard lock(mutex);
    if (d) dtls = std::move(d);
    if (m) srtp = std::move(m);
    if (c) sctp = std::move(c);
    return !closing;
}

Result<void> PeerConnection::Impl::start_media(const DtlsTransport& keyed_by,
                                               const std::shared_ptr<SrtpTransport>& layer) {
    auto keys = keyed_by.srtp_keys();
    if (!keys) return Error("DTLS agreed on no SRTP protection profile, so media cannot be sent");
    if (auto started = layer->start(*keys); !started) return started;
    std::vector<std::shared_ptr<RtpSender>> placed;
    {
        std::lock_guard lock(mutex);
        if (closing) return Result<void>{};
        placed = senders;
    }
    for (const auto& sender : placed) {
        if (sender->mid()) sender->start(layer, executor, processors, settings.rtp_send_filter, settings.clock);
    }
    return Result<void>{};
}

asio::awaitable<Result<PeerConnection::Impl::Carriers>> PeerConnection::Impl::make_carriers(
    const TransportPlan& plan) {
    auto secure = co_await make_dtls(plan);
    if (!secure) co_return std::move(secure).error();
    Carriers made{*secure, nullptr};
    if (plan.data) {
        auto association = make_association(plan, *secure);
        if (!association) co_return std::move(association).error();
        made.association = *association;
    }
    co_return made;
}

Result<std::shared_ptr<SctpTransport>> PeerConnection::Impl::make_association(const TransportPlan& plan,
                                                                              std::shared_ptr<DtlsTransport> carrier) {
    SctpConfig config;
    config.remote_port = plan.sctp_port;
    config.remote_max_message_size = plan.remote_max_message_size;
    config.max_message_size = settings.max_message_size;  // what our answer announced
    config.mtu = static_cast<std::uint32_t>(settings.dtls_mtu) - SCTP_DTLS_MARGIN;
    config.send_buffer = settings.sctp_send_buffer;
    config.receive_buffer = settings.sctp_receive_buffer;
    // The association begins with the handshake (see connect()), so its wait covers the handshake's as well: the
    // association still has its own time once the handshake is done.
    config.connect_timeout = settings.dtls_handshake_timeout + settings.sctp_connect_timeout;
    config.clock = settings.clock;
    auto made = SctpTransport::create(executor, std::move(carrier), config);
    if (!made) return made;
    auto association = *made;
    association->on_data_channel([weak = weak_from_this()](std::shared_ptr<DataChannel> channel) {
        auto i = weak.lock();
        if (!i) return;
        ChannelHandler handler;
        {
            std::lock_guard lock(i->mutex);
            handler = i->channel_handler;
        }
        if (handler) asio::post(i->strand, [handler, channel] { handler(channel); });
    });
    association->on_state_change([weak = weak_from_this()](SctpState state) {
        auto i = weak.lock();
        if (!i) return;
        if (state == SctpState::Failed) i->fail("SCTP association failed");
        // An ABORT or SHUTDOWN; before the connection was up, a close is the start's failure, reported by it.
        if (state == SctpState::Closed) i->closed_by_viewer(true);
    });
    return association;
}

asio::awaitable<Result<void>> PeerConnection::Impl::handshake_and_keys(std::shared_ptr<PeerConnection> pc,
                                                                       std::shared_ptr<DtlsTransport> carrier,
                                                                       std::shared_ptr<SrtpTransport> layer,
                                                                       std::shared_ptr<SctpTransport> association) {
    Impl& s = *pc->impl_;
    auto handshake = co_await carrier->start();
    if (handshake && layer) handshake = s.start_media(*carrier, layer);
    if (!handshake && association) co_await association->close();
    co_return handshake;
}

void PeerConnection::Impl::closed_by_viewer(bool only_once_up) {
    {
        std::lock_guard lock(mutex);
        if (closing || (only_once_up && !transports_up)) return;
    }
    if (auto connection = owner.lock()) asio::co_spawn(executor, connection->close(), asio::detached);
}

void PeerConnection::Impl::came_up() {
    {
        std::lock_guard lock(mutex);
        transports_up = true;
    }
    const bool ice_disconnected = agent->state() == kestrune::ConnectionState::Disconnected;
    set_state(ice_disconnected ? PeerConnectionState::Disconnected : PeerConnectionState::Connected);
}

// ICE, then DTLS over the path it found; DTLS keys SRTP for the media and carries SCTP for the data channels.
asio::awaitable<void> PeerConnection::Impl::connect(std::shared_ptr<PeerConnection> pc, async::Receiver<bool> cancel) {
    Impl& s = *pc->impl_;
    struct Ended {
        async::CloseSignal signal;
        ~Ended() { signal.close(); }
    } ended{s.connect_task_ended};

    const TransportPlan plan = s.transport_plan();
    // The DTLS context and the association are made beside the checks, not after them: making them (OpenSSL's
    // SSL_CTX_new and usrsctp's socket above all) takes a fraction of a millisecond that the set-up would otherwise
    // spend after the path is found.
    auto checks = s.connect_ice(plan, std::move(cancel));
    auto context = s.make_carriers(plan);
    // GCC 12: named before the co_await, not built inside it
    auto ready = async::both(s.executor, std::move(checks), std::move(context));
    auto [conn, carriers] = co_await std::move(ready);
    if (!conn) {
        s.fail(conn.error().message());
        co_return;
    }
    if (!carriers) {
        s.fail(carriers.error().message());
        co_return;
    }
    const auto secure = carriers->dtls;
    const auto association = carriers->association;
    secure->attach(*conn);
    // The media layer is hooked to DTLS before the handshake, and keyed after it.
    auto layer = plan.media ? s.make_srtp(*conn, *secure) : nullptr;
    // close() came while ICE was connecting: it takes the transports from here.
    if (!s.keep(secure, layer, association)) co_return;
    // The association begins with the handshake, not after it: DTLS holds our INIT until its handshake is done
    // (and the viewer's first packets until the association takes them), so the INIT leaves as the handshake ends.
    auto secured = Impl::handshake_and_keys(pc, secure, layer, association);
    auto nothing_to_start = []() -> asio::awaitable<Result<void>> { co_return Result<void>{}; };
    auto associated = association ? association->start() : nothing_to_start();
    // GCC 12: named before the co_await, not built inside it
    auto started = async::both(s.executor, std::move(secured), std::move(associated));
    auto [handshake, up] = co_await std::move(started);
    if (!handshake) {
        s.fail(handshake.error().message());
        co_return;
    }
    if (!up) {
        s.fail(up.error().message());
        co_return;
    }
    if (s.is_closing()) co_return;
    s.came_up();
}

asio::awaitable<Result<void>> PeerConnection::add_ice_candidate(std::string candidate) {
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->remote) co_return Error("a remote candidate before the remote offer");
        if (impl_->closing) co_return Error("the connection is closed");
    }
    std::string value = candidate_value(std::move(candidate));
    if (value.empty()) co_return Result<void>{};  // the end of the viewer's candidates: nothing to do for ICE
    if (!value.starts_with("candidate:")) co_return Error("not a candidate line: " + value);
    auto parsed = kestrune::ice_unmarshal_candidate(std::string_view(value).substr(10));
    if (!parsed) co_return Error("remote candidate: " + parsed.error().text());
    auto added = kestrune::ice_add_remote_candidate(*impl_->agent, *parsed);
    if (!added) co_return Error("remote candidate: " + added.error().text());
    co_return Result<void>{};
}

asio::awaitable<void> PeerConnection::release_relay_hold() {
    auto self = shared_from_this();
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closing) co_return;
    }
    co_await kestrune::ice_release_relay_candidates(*impl_->agent);
}

asio::awaitable<bool> PeerConnection::wait_connected(std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    // The close goes on after the wait's limit either way.
    (void)co_await async::with_timeout(impl_->settled.wait(), limit, *impl_->settings.clock);
    co_return state_.load() == PeerConnectionState::Connected;
}

asio::awaitable<void> PeerConnection::close() {
    auto self = shared_from_this();
    auto& s = *impl_;
    bool answered = false;
    std::vector<std::shared_ptr<RtpSender>> senders;
    std::shared_ptr<SrtpTransport> srtp;
    {
        std::lock_guard lock(s.mutex);
        s.closing = true;
        if (s.cancel_connect) (void)s.cancel_connect->try_send(true);  // full: a cancel is already queued
        answered = s.answered;
        senders = s.senders;
        srtp = s.srtp;
    }
    // Media stops first: the senders' reads fail from here, and nothing more is sent.
    for (const auto& sender : senders) sender->stop();
    if (srtp) srtp->close();
    auto close_transports = [](Impl& i) -> asio::awaitable<void> {
        std::shared_ptr<DtlsTransport> dtls;
        std::shared_ptr<SctpTransport> sctp;
        {
            std::lock_guard lock(i.mutex);
            dtls = std::exchange(i.dtls, nullptr);
            sctp = std::exchange(i.sctp, nullptr);
        }
        if (sctp) co_await sctp->close();  // ABORT, so the viewer's channels close at once
        if (dtls) co_await dtls->close();  // close_notify
    };
    // What is up now ends the connect task's wait (a handshake, an association); it stops at its next step, and
    // what it made meanwhile is closed after it.
    co_await close_transports(s);
    // The close goes on after the wait's limit either way.
    if (answered) (void)co_await async::with_timeout(s.connect_task_ended.wait(), 10s, *s.settings.clock);
    co_await close_transports(s);
    // It waits for the agent's own tasks, so that nothing of the connection still runs when its holder tears the
    // runtime down. ErrClosed when an earlier close did it.
    (void)co_await s.agent->close();
    s.set_state(PeerConnectionState::Closed);
}

}  // namespace quill::rtc
