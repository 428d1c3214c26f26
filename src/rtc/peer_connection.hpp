#pragma once
// The peer connection as the host uses it: the viewer offers, we answer. It owns the ICE agent (controlled, since
// the offerer controls), the DTLS transport over the agent's connection, the SCTP association with the data
// channels the viewer opens, and the SRTP transport that DTLS keys for the senders of our media tracks. Candidates
// trickle both ways. Everything is bundled on the first section we accept.
//
// Media: tracks are added before the offer is applied, and each goes out on the first free section of its kind
// (in the offer's order) whose offerer receives; a track that finds none stays off. RTCP from the viewer reaches
// every sender whose source it names.
//
// States follow the W3C connectionState: new until the answer, connecting while ICE, DTLS and SCTP come up,
// connected once all three are, disconnected while ICE is, failed when any of them fails, closed after close().
// A close_notify or an ABORT from the viewer closes the connection as close() would. Call close() before the
// last handle goes: the agent's and the transports' tasks run until then.

#include "rtc/certificate.hpp"
#include "rtc/dtls_transport.hpp"
#include "rtc/media_engine.hpp"
#include "rtc/rtp_sender.hpp"
#include "rtc/sample_track.hpp"
#include "rtc/sctp_transport.hpp"
#include "rtc/sdp.hpp"

#include "ice/agent/ice_agent.hpp"

#include "base/async/session_clock.hpp"
#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::rtc {

// One entry of RTCConfiguration.iceServers.
struct IceServer {
    std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", ...
    std::string username;
    std::string credential;
};

struct RtcConfiguration {
    std::vector<IceServer> ice_servers;
    // Empty: a fresh one for this connection.
    std::optional<Certificate> certificate;
};

// What the standard configuration does not say: the agent's network choices and timings, and the transports'.
struct SettingEngine {
    // The agent (kestrune::IceAgentConfig's fields of the same names).
    kestrune::UdpNetwork udp_network;
    kestrune::MulticastDnsMode mdns_mode = kestrune::MulticastDnsMode::QueryOnly;
    std::string mdns_host_name;
    std::vector<kestrune::NetworkType> network_types = kestrune::default_network_types();
    std::vector<kestrune::CandidateType> candidate_types;
    std::vector<std::string> nat_1to1_ips;
    kestrune::CandidateType nat_1to1_candidate_type = kestrune::CandidateType::Unspecified;
    kestrune::InterfaceFilter interface_filter;
    kestrune::IpFilter ip_filter;
    std::shared_ptr<kestrune::NetworkAccess> network_access;
    std::optional<kestrune::Duration> disconnected_timeout;
    std::optional<kestrune::Duration> failed_timeout;
    std::optional<kestrune::Duration> keepalive_interval;
    // How long a pair with a peer-reflexive candidate waits before it may be selected (the agent's default: 1 s).
    std::optional<kestrune::Duration> prflx_acceptance_wait;
    // Our relay candidates are checked only after release_relay_hold().
    bool hold_relay_candidates = false;
    // How long ICE may take to find a path before the connection fails.
    std::chrono::milliseconds ice_connect_timeout{30000};

    // DTLS: our role when the offer says actpass (Active: we are the client).
    SdpSetup answer_setup = SdpSetup::Active;
    std::size_t dtls_mtu = DTLS_MTU;
    std::chrono::milliseconds dtls_handshake_timeout{30000};
    std::vector<SrtpProfile> srtp_profiles{SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmHmacSha1_80};

    // SCTP: what our answer announces, and the association's buffers.
    std::uint32_t max_message_size = MAX_MESSAGE_SIZE;
    std::uint32_t sctp_send_buffer = 1024 * 1024;
    std::uint32_t sctp_receive_buffer = 1024 * 1024;
    std::chrono::milliseconds sctp_connect_timeout{20000};

    // Tests only: sees every outgoing RTP packet and may drop it (to make a receiver ask for it again).
    RtpSendFilter rtp_send_filter;

    // What the connection's waits count on: the agent's timers, DTLS's deadline, SCTP's waits.
    std::shared_ptr<base::async::SessionClock> clock = base::async::steady_session_clock();
};

enum class PeerConnectionState : std::uint8_t { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view peer_connection_state_name(PeerConnectionState state);  // "new", "connecting", ...

// A candidate as signalling carries it: the "candidate:..." line and its section.
struct IceCandidateInit {
    std::string candidate;
    std::string sdp_mid;
    int sdp_mline_index = 0;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
public:
    using CandidateHandler = std::function<void(std::optional<IceCandidateInit>)>;  // nullopt: no more
    using StateHandler = std::function<void(PeerConnectionState)>;
    using ChannelHandler = std::function<void(std::shared_ptr<DataChannel>)>;

    // Makes the agent on the calling task's executor and the certificate (unless one is given). Without codecs in
    // the media engine only data channels are answered.
    static boost::asio::awaitable<base::Result<std::shared_ptr<PeerConnection>>> create(
        RtcConfiguration configuration, SettingEngine settings = {}, MediaEngine media = {},
        MediaProcessors processors = {});
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Set before the answer. Handlers may be called from any thread of the runtime, one at a time each.
    void on_ice_candidate(CandidateHandler handler);
    void on_connection_state_change(StateHandler handler);
    void on_data_channel(ChannelHandler handler);

    // Attaches a track before the offer is applied; gives the sender that will carry it. Refused after the offer,
    // after close, for a track already on a connection, and for a codec the media engine does not have.
    base::Result<std::shared_ptr<RtpSender>> add_track(std::shared_ptr<SampleTrack> track);
    // Every sender, in the order of add_track.
    std::vector<std::shared_ptr<RtpSender>> senders() const;

    // The viewer's offer: must hold a data channel section, or a media section we have a codec for, with
    // credentials and a fingerprint. Its candidates are handed to the agent.
    boost::asio::awaitable<base::Result<void>> set_remote_offer(std::string sdp);
    // Our answer to it, which is also our local description: from here the agent gathers (candidates go to the
    // candidate handler) and the connection comes up in the background.
    boost::asio::awaitable<base::Result<std::string>> create_answer();
    // A candidate of the viewer's ("candidate:..." or "a=candidate:..."); an empty line is its end of candidates.
    boost::asio::awaitable<base::Result<void>> add_ice_candidate(std::string candidate);

    // With SettingEngine::hold_relay_candidates: our relay candidates join the checks from now on.
    boost::asio::awaitable<void> release_relay_hold();

    // Waits until the connection is connected, failed or closed; true when connected.
    boost::asio::awaitable<bool> wait_connected(std::chrono::milliseconds limit);

    // Closes the channels, the association, DTLS (close_notify) and the agent, and waits for them.
    boost::asio::awaitable<void> close();

    PeerConnectionState connection_state() const { return state_.load(); }
    const Certificate& certificate() const;
    std::optional<SessionDescription> remote_description() const;
    // Our answer as it stands now: with every candidate gathered so far in the accepted section, and the end of
    // candidates once gathering is complete. Nothing before the answer.
    std::optional<std::string> local_description() const;
    std::optional<SrtpKeys> srtp_keys() const;
    // The agent's gathering: new, gathering, complete.
    kestrune::GatheringState ice_gathering_state() const;
    // Why the connection failed, once it has.
    std::string failure() const;

    struct Impl;

private:
    PeerConnection() = default;
    std::shared_ptr<Impl> impl_;
    std::atomic<PeerConnectionState> state_{PeerConnectionState::New};
};

}  // namespace quill::rtc
