#pragma once
// DTLS 1.2 (RFC 6347) over the ICE agent's packet connection, as WebRTC uses it (RFC 8827, 8842): OpenSSL with
// memory BIOs, driven on a strand of its own, so that one SSL object is only ever touched by one thread.
//
// Datagrams that arrive are told apart by their first byte (RFC 7983 7): 20..63 DTLS, 128..191 RTP/RTCP (handed
// to the media handler still encrypted), anything else dropped; STUN (0..3) never gets here, the agent keeps it.
// Outgoing records are packed into datagrams of at most the MTU.
//
// The peer's certificate is accepted only when its digest matches one of the fingerprints of its description:
// the handshake then fails with a bad_certificate alert. After the handshake the SRTP keys (RFC 5764 4.2) are
// derived, when the peer agreed to a protection profile, and kept for the media that comes later.

#include "rtc/certificate.hpp"

#include "ice/net/packet_conn.hpp"

#include "base/async/session_clock.hpp"
#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct ssl_ctx_st;

namespace quill::rtc {

enum class DtlsRole : std::uint8_t { Client, Server };
enum class DtlsState : std::uint8_t { New, Connecting, Connected, Closed, Failed };
std::string_view dtls_state_name(DtlsState state);

// The SRTP protection profiles of RFC 5764 4.1.2 and RFC 7714 14.2 that we offer, by their registry number.
enum class SrtpProfile : std::uint16_t { Aes128CmHmacSha1_80 = 0x0001, AeadAes128Gcm = 0x0007 };
std::string_view srtp_profile_name(SrtpProfile profile);  // "SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM"

// What the SRTP sessions will need: the keys and salts of each direction. "local" protects what we send.
struct SrtpKeys {
    SrtpProfile profile = SrtpProfile::Aes128CmHmacSha1_80;
    std::vector<std::uint8_t> local_key;
    std::vector<std::uint8_t> local_salt;
    std::vector<std::uint8_t> remote_key;
    std::vector<std::uint8_t> remote_salt;
};

// Splits the keying material exported with the label "EXTRACTOR-dtls_srtp" (client key, server key, client salt,
// server salt) into our keys; the material must be 2 * (key + salt) bytes long for the profile.
base::Result<SrtpKeys> split_srtp_keying_material(SrtpProfile profile, DtlsRole role,
                                                  std::span<const std::uint8_t> material);

// The most a datagram of ours carries (IP and UDP headers not counted): small enough for any path WebRTC runs on.
inline constexpr std::size_t DTLS_MTU = 1200;

// The OpenSSL context of our certificate, its ciphers, groups and SRTP profiles, which the DTLS transports of that
// certificate can share. Making it costs about a tenth of a millisecond, more under load; made once ahead (a peer
// connection makes its own as it is created), it is not paid while a viewer waits for the answer.
class DtlsContext {
public:
    static base::Result<std::shared_ptr<const DtlsContext>> create(const Certificate& certificate,
                                                                 std::vector<SrtpProfile> srtp_profiles);
    ~DtlsContext();
    DtlsContext(const DtlsContext&) = delete;
    DtlsContext& operator=(const DtlsContext&) = delete;

    // Whether a transport of this certificate and these profiles may take it.
    bool fits(const Certificate& certificate, const std::vector<SrtpProfile>& srtp_profiles) const;
    ssl_ctx_st* native() const { return ctx_; }

private:
    DtlsContext(ssl_ctx_st* ctx, Certificate certificate, std::vector<SrtpProfile> srtp_profiles);
    ssl_ctx_st* ctx_;
    Certificate certificate_;
    std::vector<SrtpProfile> srtp_profiles_;
};

struct DtlsConfig {
    Certificate certificate;
    DtlsRole role = DtlsRole::Client;
    // The peer's fingerprints from its description; one of them must match its certificate.
    std::vector<SdpFingerprint> remote_fingerprints;
    // In order of preference; empty: no use_srtp extension.
    std::vector<SrtpProfile> srtp_profiles{SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmHmacSha1_80};
    // The most a datagram carries (IP and UDP headers not counted).
    std::size_t mtu = DTLS_MTU;
    std::chrono::milliseconds handshake_timeout{30000};
    // What the give-up deadline and the close's wait count on (OpenSSL times its retransmissions itself).
    std::shared_ptr<base::async::SessionClock> clock = base::async::steady_session_clock();
    // Made ahead for this certificate and these profiles; none (or one that does not fit): made by create().
    std::shared_ptr<const DtlsContext> context;
};

class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
public:
    using DataHandler = std::function<void(std::span<const std::uint8_t>)>;
    using StateHandler = std::function<void(DtlsState)>;

    // Makes the SSL context and object, and as client the ClientHello; nothing is sent before start(). The packet
    // connection may be left out here and given to attach() before start(), so that all this is done while the path
    // is still being found.
    static base::Result<std::shared_ptr<DtlsTransport>> create(boost::asio::any_io_executor executor,
                                                               std::shared_ptr<kestrune::PacketConn> conn,
                                                               DtlsConfig config);
    void attach(std::shared_ptr<kestrune::PacketConn> conn);
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    // Handlers run on the transport's strand, one call at a time. The state handler hears Connected, Closed and
    // Failed, each once; set it and the media handler before start().
    void on_rtp(DataHandler handler);
    void on_state_change(StateHandler handler);
    // Attaches the one consumer of application data (the SCTP association), one record at a time, at any time:
    // until it is attached, the records that arrive are held (up to HELD_RECORDS of them; later ones are dropped,
    // which SCTP makes up for by sending again) and handed to it first, in order.
    static constexpr std::size_t HELD_RECORDS = 64;
    void on_data(DataHandler handler);
    // Paces the datagrams that leave from here on (send_pacer.hpp): `rate` gives the bytes per second the consumer's
    // congestion state allows, or none for unpaced, and is asked again at most every PACE_REFRESH while datagrams
    // wait. It runs on the strand; what it calls must not call back into this transport.
    using PaceRate = std::function<std::optional<double>()>;
    static constexpr std::chrono::milliseconds PACE_REFRESH{5};
    void set_pacing(PaceRate rate);

    // Starts the reading, the retransmission timer and (as client) the handshake; waits until it has ended.
    // Gives the reason of a failure: a timeout, a refused certificate, an alert from the peer.
    boost::asio::awaitable<base::Result<void>> start();

    // Encrypts one record of application data and queues it for sending, in order with every other send. Safe
    // from any thread; from the transport's own handlers (SCTP answering what it was handed) it is written at once. Before the handshake has ended the record is kept (up to 64 of them) and sent once it has;
    // after a failure or the close it is dropped.
    void post_send(std::vector<std::uint8_t> data);
    // The same, awaited until the record is queued; fails unless connected.
    boost::asio::awaitable<base::Result<void>> send(std::vector<std::uint8_t> data);

    // Unhooks the handlers (nothing more is handed up), sends close_notify (once connected) and stops; the packet
    // connection stays open (the agent owns it).
    boost::asio::awaitable<void> close();

    DtlsState state() const { return state_.load(); }
    DtlsRole role() const;
    // Once connected.
    std::optional<SrtpKeys> srtp_keys() const;
    std::optional<SdpFingerprint> remote_fingerprint() const;
    // The failure's text, once failed.
    std::string failure() const;

    struct Impl;

private:
    explicit DtlsTransport(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::atomic<DtlsState> state_{DtlsState::New};
};

// True when the first byte marks a DTLS record (RFC 7983: 20..63).
inline bool is_dtls_datagram(std::span<const std::uint8_t> b) { return !b.empty() && b[0] >= 20 && b[0] <= 63; }
// True when the first byte marks RTP or RTCP (128..191).
inline bool is_rtp_datagram(std::span<const std::uint8_t> b) { return !b.empty() && b[0] >= 128 && b[0] <= 191; }

// Cuts a run of DTLS records (13-byte headers with their lengths) into datagrams of at most `mtu` bytes, never
// splitting a record; a record longer than the MTU goes alone. A truncated last record is dropped.
std::vector<std::vector<std::uint8_t>> pack_dtls_records(std::span<const std::uint8_t> records, std::size_t mtu);

}  // namespace quill::rtc
