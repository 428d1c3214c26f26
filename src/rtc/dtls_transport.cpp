#include "rtc/dtls_transport.hpp"

#include "rtc/send_pacer.hpp"

#include "base/async/channel.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/on_strand.hpp"
#include "base/async/with_timeout.hpp"
#include "base/output.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/endian/conversion.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <algorithm>
#include <deque>
#include <mutex>

namespace quill::rtc {

namespace asio = boost::asio;
namespace async = base::async;
using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t RECORD_HEADER = 13;
constexpr std::size_t MAX_DATAGRAM = 65536;
constexpr const char* SRTP_LABEL = "EXTRACTOR-dtls_srtp";

std::string openssl_errors() {
    std::string out;
    while (unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        out += (out.empty() ? "" : "; ") + std::string(text);
    }
    return out;
}

std::size_t key_length(SrtpProfile) { return 16; }
std::size_t salt_length(SrtpProfile p) { return p == SrtpProfile::AeadAes128Gcm ? 12 : 14; }

}  // namespace

std::string_view dtls_state_name(DtlsState state) {
    switch (state) {
        case DtlsState::New: return "new";
        case DtlsState::Connecting: return "connecting";
        case DtlsState::Connected: return "connected";
        case DtlsState::Closed: return "closed";
        case DtlsState::Failed: return "failed";
    }
    return "unknown";
}

std::string_view srtp_profile_name(SrtpProfile profile) {
    switch (profile) {
        case SrtpProfile::Aes128CmHmacSha1_80: return "SRTP_AES128_CM_SHA1_80";
        case SrtpProfile::AeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
    }
    return "unknown";
}

Result<SrtpKeys> split_srtp_keying_material(SrtpProfile profile, DtlsRole role,
                                            std::span<const std::uint8_t> material) {
    const std::size_t k = key_length(profile), s = salt_length(profile);
    if (material.size() != 2 * (k + s)) return Error("SRTP keying material of the wrong length");
    auto part = [&](std::size_t at, std::size_t n) {
        return std::vector<std::uint8_t>(material.begin() + static_cast<std::ptrdiff_t>(at),
                                         material.begin() + static_cast<std::ptrdiff_t>(at + n));
    };
    auto client_key = part(0, k), server_key = part(k, k), client_salt = part(2 * k, s),
         server_salt = part(2 * k + s, s);
    SrtpKeys keys;
    keys.profile = profile;
    if (role == DtlsRole::Client) {
        keys.local_key = std::move(client_key);
        keys.local_salt = std::move(client_salt);
        keys.remote_key = std::move(server_key);
        keys.remote_salt = std::move(server_salt);
    } else {
        keys.local_key = std::move(server_key);
        keys.local_salt = std::move(server_salt);
        keys.remote_key = std::move(client_key);
        keys.remote_salt = std::move(client_salt);
    }
    return keys;
}

std::vector<std::vector<std::uint8_t>> pack_dtls_records(std::span<const std::uint8_t> records, std::size_t mtu) {
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> current;
    std::size_t at = 0;
    while (at + RECORD_HEADER <= records.size()) {
        const std::size_t length = boost::endian::load_big_u16(records.data() + at + 11);
        const std::size_t whole = RECORD_HEADER + length;
        if (at + whole > records.size()) break;
        if (!current.empty() && current.size() + whole > mtu) out.push_back(std::exchange(current, {}));
        current.insert(current.end(), records.begin() + static_cast<std::ptrdiff_t>(at),
                       records.begin() + static_cast<std::ptrdiff_t>(at + whole));
        at += whole;
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

struct DtlsTransport::Impl {
    Impl(asio::any_io_executor executor, std::shared_ptr<kestrune::PacketConn> c, DtlsConfig cfg)
        : strand(asio::make_strand(executor)), conn(std::move(c)), config(std::move(cfg)) {
        auto [tx, rx] = async::make_channel<bool>(1);
        wake_tx.emplace(std::move(tx));
        wake_rx.emplace(std::move(rx));
    }
    ~Impl() {
        if (ssl) SSL_free(ssl);  // frees both BIOs
        if (ctx) SSL_CTX_free(ctx);
    }

    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<kestrune::PacketConn> conn;
    DtlsConfig config;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* rbio = nullptr;
    BIO* wbio = nullptr;

    DataHandler data_handler;
    DataHandler rtp_handler;
    StateHandler state_handler;

    // Touched only on the strand.
    std::vector<std::uint8_t> plaintext = std::vector<std::uint8_t>(MAX_DATAGRAM);  // what SSL_read gives, reused
    std::deque<std::vector<std::uint8_t>> outgoing;
    DtlsTransport::PaceRate pace_rate;
    SendPacer pacer{config.mtu};
    SendPacer::Clock::time_point paced_at{};  // when pace_rate was last asked
    std::vector<std::vector<std::uint8_t>> early;  // application data sent before the handshake ended
    std::vector<std::vector<std::uint8_t>> held;   // application data received before its consumer attached
    bool told_held_full = false;
    bool handshake_done = false;
    bool started = false;
    bool sending = false;  // a send loop is running (the writer's, the reader's or the start's)
    std::atomic<int> posted_sends{0};  // post_send's records not yet written
    bool stopped = false;
    std::optional<async::Sender<bool>> wake_tx;
    std::optional<async::Receiver<bool>> wake_rx;
    async::CloseSignal handshake_ended;
    async::CloseSignal stop_signal;
    async::CloseSignal writer_done;

    // Read from any thread.
    mutable std::mutex info_mutex;
    std::optional<SrtpKeys> srtp;
    std::optional<SdpFingerprint> remote_fp;
    std::string failure_text;
    std::string refused_fingerprint;  // set by the verify callback when no fingerprint matched

    // The bodies of start, send and close, run on the strand.
    static asio::awaitable<Result<void>> start_on_strand(std::shared_ptr<DtlsTransport> self);
    static asio::awaitable<Result<void>> send_on_strand(std::shared_ptr<DtlsTransport> self,
                                                        std::vector<std::uint8_t> data);
    static asio::awaitable<void> close_on_strand(std::shared_ptr<DtlsTransport> self);
};

namespace {

// The peer's certificate is checked against its fingerprints here, instead of against any authority.
// The transport is found through its SSL object, since the context (and so the callback's own argument) may be
// shared by several transports.
int verify_certificate(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* impl = ssl == nullptr ? nullptr : static_cast<DtlsTransport::Impl*>(SSL_get_app_data(ssl));
    if (impl == nullptr) return 0;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf == nullptr) return 0;
    int n = i2d_X509(leaf, nullptr);
    if (n <= 0) return 0;
    std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(leaf, &p);
    std::string seen;
    for (const auto& expected : impl->config.remote_fingerprints) {
        auto fp = certificate_fingerprint(der, expected.algorithm);
        if (!fp) continue;
        if (fingerprint_equal(fp->value, expected.value)) {
            std::lock_guard lock(impl->info_mutex);
            impl->remote_fp = *fp;
            return 1;
        }
        seen = fp->algorithm + " " + fp->value;
    }
    {
        std::lock_guard lock(impl->info_mutex);
        impl->refused_fingerprint = seen.empty() ? "no usable fingerprint" : seen;
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// The wait before a flight is sent again: 400 ms at first (OpenSSL's 1 s is long on a path that ICE has just
// shown to work), doubling up to 8 s.
constexpr std::chrono::microseconds FIRST_RETRANSMIT{400000};
// How old a ClientHello made ahead may be when the handshake starts: its first resend then comes at least
// FIRST_RETRANSMIT - HELLO_STALE after it really left.
constexpr std::chrono::microseconds HELLO_STALE{50000};
unsigned int retransmit_after(SSL*, unsigned int previous_us) {
    if (previous_us == 0) return static_cast<unsigned int>(FIRST_RETRANSMIT.count());
    return std::min(previous_us * 2, 8000000u);
}

// Our side of every handshake: DTLS 1.2, ECDHE with AEAD ciphers, our certificate, the peer's certificate required
// and checked against its fingerprints, and the SRTP profiles when there are any.
Result<SSL_CTX*> new_dtls_context(const Certificate& certificate, const std::vector<SrtpProfile>& srtp_profiles) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    if (!ctx) return Error("DTLS: SSL_CTX_new: " + openssl_errors());
    struct Owned {
        SSL_CTX* ctx;
        ~Owned() {
            if (ctx) SSL_CTX_free(ctx);
        }
    } owned{ctx};
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_read_ahead(ctx, 1);
    if (SSL_CTX_set_cipher_list(ctx,
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
        SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) {
        return Error("DTLS: cipher settings: " + openssl_errors());
    }
    if (SSL_CTX_use_certificate(ctx, certificate.x509()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, certificate.key()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return Error("DTLS: the certificate: " + openssl_errors());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_certificate, nullptr);
    if (!srtp_profiles.empty()) {
        std::string list;
        for (auto p : srtp_profiles) list += (list.empty() ? "" : ":") + std::string(srtp_profile_name(p));
        if (SSL_CTX_set_tlsext_use_srtp(ctx, list.c_str()) != 0) {  // 0 is success here
            return Error("DTLS: SRTP profiles: " + openssl_errors());
        }
    }
    return std::exchange(owned.ctx, nullptr);
}

// The SSL object and its memory BIOs, replacing any before; as client, with the ClientHello made. The ClientHello
// depends on nothing the path brings: made while ICE still looks for the path, it is not made after (on a thread that
// has not run OpenSSL lately, a few tenths of a millisecond). It stays in the memory BIO until start().
Result<void> open_ssl(DtlsTransport::Impl& s) {
    if (s.ssl) SSL_free(s.ssl);  // and both BIOs
    s.ssl = nullptr;
    s.rbio = s.wbio = nullptr;
    ERR_clear_error();
    s.ssl = SSL_new(s.ctx);
    s.rbio = BIO_new(BIO_s_mem());
    s.wbio = BIO_new(BIO_s_mem());
    if (!s.ssl || !s.rbio || !s.wbio) {
        if (s.rbio && !s.ssl) BIO_free(s.rbio);
        if (s.wbio && !s.ssl) BIO_free(s.wbio);
        return Error("DTLS: SSL_new: " + openssl_errors());
    }
    BIO_set_mem_eof_return(s.rbio, -1);  // an empty input is "try again", not the end
    BIO_set_mem_eof_return(s.wbio, -1);
    SSL_set_bio(s.ssl, s.rbio, s.wbio);
    SSL_set_app_data(s.ssl, &s);
    // The MTU of the records themselves: what a datagram carries.
    SSL_set_mtu(s.ssl, static_cast<long>(s.config.mtu));
    DTLS_set_link_mtu(s.ssl, static_cast<long>(s.config.mtu));
    DTLS_set_timer_cb(s.ssl, retransmit_after);
    if (s.config.role == DtlsRole::Client) {
        SSL_set_connect_state(s.ssl);
        const int r = SSL_do_handshake(s.ssl);
        if (r != 1) {
            const int e = SSL_get_error(s.ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                return Error("DTLS: making the ClientHello: " + openssl_errors());
            }
        }
    } else {
        SSL_set_accept_state(s.ssl);
    }
    return Result<void>{};
}

}  // namespace

DtlsTransport::DtlsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DtlsTransport::~DtlsTransport() = default;

DtlsContext::DtlsContext(SSL_CTX* ctx, Certificate certificate, std::vector<SrtpProfile> srtp_profiles)
    : ctx_(ctx), certificate_(std::move(certificate)), srtp_profiles_(std::move(srtp_profiles)) {}
DtlsContext::~DtlsContext() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const DtlsContext>> DtlsContext::create(const Certificate& certificate,
                                                              std::vector<SrtpProfile> srtp_profiles) {
    auto made = new_dtls_context(certificate, srtp_profiles);
    if (!made) return std::move(made).error();
    return std::shared_ptr<const DtlsContext>(new DtlsContext(*made, certificate, std::move(srtp_profiles)));
}

bool DtlsContext::fits(const Certificate& certificate, const std::vector<SrtpProfile>& srtp_profiles) const {
    return certificate.x509() == certificate_.x509() && srtp_profiles == srtp_profiles_;
}

Result<std::shared_ptr<DtlsTransport>> DtlsTransport::create(asio::any_io_executor executor,
                                                             std::shared_ptr<kestrune::PacketConn> conn,
                                                             DtlsConfig config) {
    if (config.remote_fingerprints.empty()) return Error("DTLS: no fingerprint for the peer's certificate");
    if (config.mtu < 256 || config.mtu > MAX_DATAGRAM) return Error("DTLS: MTU out of range");
    auto impl = std::make_unique<Impl>(std::move(executor), std::move(conn), std::move(config));
    Impl& s = *impl;
    if (s.config.context && s.config.context->fits(s.config.certificate, s.config.srtp_profiles)) {
        s.ctx = s.config.context->native();
        SSL_CTX_up_ref(s.ctx);
    } else {
        auto made = new_dtls_context(s.config.certificate, s.config.srtp_profiles);
        if (!made) return std::move(made).error();
        s.ctx = *made;
    }
    if (auto opened = open_ssl(s); !opened) return std::move(opened).error();
    return std::shared_ptr<DtlsTransport>(new DtlsTransport(std::move(impl)));
}

void DtlsTransport::on_data(DataHandler handler) {
    asio::post(impl_->strand, [self = shared_from_this(), h = std::move(handler)]() mutable {
        Impl& s = *self->impl_;
        if (s.stopped) return;
        s.data_handler = std::move(h);
        if (!s.data_handler) return;
        for (auto& record : std::exchange(s.held, {})) s.data_handler(record);
    });
}
void DtlsTransport::attach(std::shared_ptr<kestrune::PacketConn> conn) { impl_->conn = std::move(conn); }
void DtlsTransport::on_rtp(DataHandler handler) { impl_->rtp_handler = std::move(handler); }
void DtlsTransport::on_state_change(StateHandler handler) { impl_->state_handler = std::move(handler); }
DtlsRole DtlsTransport::role() const { return impl_->config.role; }

std::optional<SrtpKeys> DtlsTransport::srtp_keys() const {
    std::lock_guard lock(impl_->info_mutex);
    return impl_->srtp;
}
std::optional<SdpFingerprint> DtlsTransport::remote_fingerprint() const {
    std::lock_guard lock(impl_->info_mutex);
    return impl_->remote_fp;
}
std::string DtlsTransport::failure() const {
    std::lock_guard lock(impl_->info_mutex);
    return impl_->failure_text;
}

// ---- the steps, each run on the strand ----

namespace {

struct StrandSteps {
    DtlsTransport::Impl& impl;
    std::atomic<DtlsState>& state;

    void set_state(DtlsState next) {
        DtlsState now = state.load();
        if (now == next || now == DtlsState::Closed || now == DtlsState::Failed) return;
        state.store(next);
        if (next == DtlsState::Connected || next == DtlsState::Closed || next == DtlsState::Failed) {
            impl.handshake_ended.close();
        }
        if (impl.state_handler && next != DtlsState::Connecting) impl.state_handler(next);
    }

    void fail(std::string why) {
        {
            std::lock_guard lock(impl.info_mutex);
            if (impl.failure_text.empty()) impl.failure_text = std::move(why);
        }
        flush();  // an alert OpenSSL wrote on the way out
        set_state(DtlsState::Failed);
        stop();
    }

    void stop() {
        if (impl.stopped) return;
        impl.stopped = true;
        impl.stop_signal.close();
        if (impl.wake_tx) impl.wake_tx->close();  // the writer drains what is queued, then ends
    }

    // What OpenSSL wrote, cut into datagrams, to the writer.
    void flush() {
        // Cut straight out of the memory BIO, which is then emptied.
        char* written = nullptr;
        const long n = BIO_get_mem_data(impl.wbio, &written);
        if (n <= 0 || written == nullptr) return;
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(written),
                                                  static_cast<std::size_t>(n));
        for (auto& d : pack_dtls_records(bytes, impl.config.mtu)) impl.outgoing.push_back(std::move(d));
        (void)BIO_reset(impl.wbio);  // a memory BIO always resets
        if (impl.wake_tx) (void)impl.wake_tx->try_send(true);  // full: a wake-up is already queued
    }

    void export_keys() {
        SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(impl.ssl);
        if (p == nullptr) return;
        const auto profile = static_cast<SrtpProfile>(p->id);
        if (profile != SrtpProfile::Aes128CmHmacSha1_80 && profile != SrtpProfile::AeadAes128Gcm) return;
        std::vector<std::uint8_t> material(2 * (key_length(profile) + salt_length(profile)));
        if (SSL_export_keying_material(impl.ssl, material.data(), material.size(), SRTP_LABEL, std::strlen(SRTP_LABEL),
                                       nullptr, 0, 0) != 1) {
            return;
        }
        auto keys = split_srtp_keying_material(profile, impl.config.role, material);
        std::lock_guard lock(impl.info_mutex);
        if (keys) impl.srtp = std::move(*keys);
    }

    std::string handshake_error(int code) {
        std::string text = openssl_errors();
        std::lock_guard lock(impl.info_mutex);
        if (!impl.refused_fingerprint.empty()) {
            return "the peer's certificate matches no fingerprint of its description (it has " +
                   impl.refused_fingerprint + ")";
        }
        return "DTLS handshake failed (SSL error " + std::to_string(code) + (text.empty() ? "" : ": " + text) + ")";
    }

    // Moves the handshake on and reads whatever application data has come.
    void drive() {
        if (impl.stopped) return;
        ERR_clear_error();
        if (!impl.handshake_done) {
            int r = SSL_do_handshake(impl.ssl);
            if (r != 1) {
                int e = SSL_get_error(impl.ssl, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    flush();
                    return;
                }
                fail(handshake_error(e));
                return;
            }
            impl.handshake_done = true;
            // What waited for the handshake (SCTP's INIT) leaves first, behind our last flight if we wrote one;
            // the keys and the handlers come after it.
            for (auto& record : std::exchange(impl.early, {})) write_record(record);
            flush();
            export_keys();
            set_state(DtlsState::Connected);
        }
        std::vector<std::uint8_t>& buf = impl.plaintext;
        for (;;) {
            int n = SSL_read(impl.ssl, buf.data(), static_cast<int>(buf.size()));
            if (n > 0) {
                hand_up(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
                if (impl.stopped) return;
                continue;
            }
            int e = SSL_get_error(impl.ssl, n);
            flush();
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
            if (e == SSL_ERROR_ZERO_RETURN) {
                // close_notify from the peer.
                set_state(DtlsState::Closed);
                stop();
                return;
            }
            fail("DTLS read failed: " + openssl_errors());
            return;
        }
    }

    // One record of application data to its consumer, or held until it attaches.
    void hand_up(std::span<const std::uint8_t> record) {
        if (impl.data_handler) {
            impl.data_handler(record);
        } else if (impl.held.size() < DtlsTransport::HELD_RECORDS) {
            impl.held.emplace_back(record.begin(), record.end());
        } else if (!std::exchange(impl.told_held_full, true)) {
            base::err_line("Quillrest: DTLS dropped application data that came before anything took it");
        }
    }

    void take_datagram(std::span<const std::uint8_t> d) {
        if (impl.stopped) return;
        if (is_dtls_datagram(d)) {
            BIO_write(impl.rbio, d.data(), static_cast<int>(d.size()));
            drive();
        } else if (is_rtp_datagram(d)) {
            if (impl.rtp_handler) impl.rtp_handler(d);
        }
    }

    bool write_record(std::span<const std::uint8_t> data) {
        if (impl.stopped) return false;
        if (!impl.handshake_done) {
            // Kept until the handshake is done: SCTP's INIT may come before it.
            if (impl.early.size() < 64) impl.early.emplace_back(data.begin(), data.end());
            return true;
        }
        ERR_clear_error();
        int n = SSL_write(impl.ssl, data.data(), static_cast<int>(data.size()));
        flush();
        return n == static_cast<int>(data.size());
    }
};

// Sends what is queued, in order and paced, on the strand. `pause` is the writer's: it waits out what the pacer
// asks. Without one (the reader, and the start) the loop ends where the pacer asks for a pause and leaves the rest
// to the writer. One loop at a time: a call that finds another running leaves the queue to it.
asio::awaitable<void> send_queued(DtlsTransport::Impl& s, asio::steady_timer* pause) {
    if (s.sending) co_return;
    struct Sending {
        bool& flag;
        explicit Sending(bool& f) : flag(f) { flag = true; }
        Sending(const Sending&) = delete;
        Sending& operator=(const Sending&) = delete;
        ~Sending() { flag = false; }  // on every way out, a cancelled send's included
    };
    const Sending running(s.sending);  // held to the end: nothing below the loop waits
    while (!s.outgoing.empty()) {
        // The stop cancels the reader: its next co_await would throw, and the datagram taken for it would be lost
        // (the close_notify, often). It leaves the rest to the writer.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) break;
        if (s.pace_rate) {
            const auto now = SendPacer::Clock::now();
            if (now - s.paced_at >= DtlsTransport::PACE_REFRESH) {
                s.pacer.set_rate(s.pace_rate(), now);
                s.paced_at = now;
            }
            if (const auto wait = s.pacer.take(s.outgoing.front().size(), now); wait.count() > 0) {
                if (pause == nullptr) break;
                pause->expires_after(wait);
                // A cancelled pause only ends the wait early.
                (void)co_await pause->async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
        }
        auto d = std::move(s.outgoing.front());
        s.outgoing.pop_front();
        (void)co_await s.conn->send(d);  // a lost datagram is DTLS's to retransmit
    }
    if (s.outgoing.empty()) {
        s.pacer.idle();
    } else if (s.wake_tx) {
        (void)s.wake_tx->try_send(true);  // full: a wake-up is already queued
    }
}

}  // namespace

asio::awaitable<Result<void>> DtlsTransport::start() {
    co_return co_await async::on_strand(impl_->strand, &Impl::start_on_strand, shared_from_this());
}

asio::awaitable<Result<void>> DtlsTransport::Impl::start_on_strand(std::shared_ptr<DtlsTransport> self) {
    Impl& st = *self->impl_;
    if (st.started) co_return Error("DTLS: started twice");
    if (!st.conn) co_return Error("DTLS: started without a packet connection");
    st.started = true;
    if (st.config.role == DtlsRole::Client) {
        // The ClientHello made by create() is sent as it is, unless it waited so long for the path that OpenSSL's
        // timer, which began when it was made, would send it again too soon: then it is made anew, timer and all.
        timeval left{};
        const bool timing = DTLSv1_get_timeout(st.ssl, &left) == 1;
        const auto age = FIRST_RETRANSMIT - std::chrono::seconds(left.tv_sec) - std::chrono::microseconds(left.tv_usec);
        if (!timing || BIO_ctrl_pending(st.wbio) == 0 || age > HELLO_STALE) {
            if (auto opened = open_ssl(st); !opened) {
                StrandSteps{st, self->state_}.fail(opened.error().message());
                co_return std::move(opened).error();
            }
        }
    }
    self->state_.store(DtlsState::Connecting);
    if (st.config.role == DtlsRole::Client) {
        // The ClientHello leaves from here, before the reader and the writer begin: the viewer can do nothing until
        // it comes, and a wake-up of the writer would cost a trip through the runtime's queue, often to another
        // thread. Nothing else is queued yet: what the association sends waits for the handshake.
        StrandSteps{st, self->state_}.flush();
        co_await send_queued(st, nullptr);
    }

    using namespace asio::experimental::awaitable_operators;
    // The reader: datagrams in, until the connection ends or we stop.
    auto reader = [](std::shared_ptr<DtlsTransport> t) -> asio::awaitable<void> {
        Impl& s = *t->impl_;
        StrandSteps steps{s, t->state_};
        std::vector<std::uint8_t> buf(MAX_DATAGRAM);
        for (;;) {
            auto n = co_await s.conn->recv(buf);
            if (!n) {
                if (!s.stopped) steps.fail("the connection under DTLS ended: " + n.error().text());
                co_return;
            }
            steps.take_datagram(std::span<const std::uint8_t>(buf.data(), *n));
            // What the datagram made us write (the next flight, SCTP's reply) leaves before the next read: a
            // wake-up of the writer would queue it behind whatever the runtime runs next, often on another thread.
            if (!s.stopped) co_await send_queued(s, nullptr);
        }
    };
    auto read_until_stopped = [](std::shared_ptr<DtlsTransport> t, auto read) -> asio::awaitable<void> {
        auto reading = read(t);
        auto stopped = t->impl_->stop_signal.wait();
        // GCC 12: named before the co_await, not built inside it
        auto race = std::move(reading) || std::move(stopped);
        co_await std::move(race);
    };
    async::spawn_on_strand(st.strand, read_until_stopped, self, reader);

    // The writer: what is queued and not sent by the reader, paced; at the end, what close queued.
    auto writer = [](std::shared_ptr<DtlsTransport> t) -> asio::awaitable<void> {
        Impl& s = *t->impl_;
        asio::steady_timer pause(s.strand);
        for (;;) {
            co_await send_queued(s, &pause);
            // GCC 12: awaited into a local, not in the condition
            auto woken = co_await s.wake_rx->receive();
            if (!woken) break;
        }
        // Stopped: the reader may be inside a send (rare: only a full socket makes one wait). Once it is out, what
        // is still queued (the close_notify) leaves.
        while (s.sending) {
            pause.expires_after(1ms);
            (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_await send_queued(s, &pause);
        s.writer_done.close();
    };
    async::spawn_on_strand(st.strand, writer, self);

    // Retransmission of the handshake's flights (RFC 6347 4.2.4): OpenSSL keeps the timer, we look at it often.
    auto retransmit = [](std::shared_ptr<DtlsTransport> t) -> asio::awaitable<void> {
        Impl& s = *t->impl_;
        StrandSteps steps{s, t->state_};
        asio::steady_timer timer(s.strand);
        const auto give_up = s.config.clock->now() + s.config.handshake_timeout;
        while (!s.stopped && !s.handshake_done) {
            timeval tv{};
            auto wait = std::chrono::milliseconds(50);
            if (DTLSv1_get_timeout(s.ssl, &tv) == 1) {
                auto left = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
                if (left < wait) wait = left;
            }
            timer.expires_after(wait);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (s.stopped || s.handshake_done) break;
            if (s.config.clock->now() >= give_up) {
                steps.fail("DTLS handshake timed out");
                break;
            }
            ERR_clear_error();
            if (DTLSv1_handle_timeout(s.ssl) < 0) {
                steps.fail("DTLS handshake gave up retransmitting: " + openssl_errors());
                break;
            }
            steps.flush();
        }
    };
    async::spawn_on_strand(st.strand, retransmit, self);

    co_await st.handshake_ended.wait();
    if (self->state_.load() == DtlsState::Connected) co_return Result<void>{};
    co_return Error(self->failure().empty() ? std::string("DTLS closed during the handshake") : self->failure());
}

void DtlsTransport::set_pacing(PaceRate rate) {
    asio::post(impl_->strand, [self = shared_from_this(), rate = std::move(rate)]() mutable {
        self->impl_->pace_rate = std::move(rate);
        self->impl_->paced_at = {};
    });
}

void DtlsTransport::post_send(std::vector<std::uint8_t> data) {
    Impl& s = *impl_;
    // Sent from the strand itself (SCTP answering a packet this transport has just handed up) with no send posted
    // ahead of it: written at once, which keeps the order and saves the reply a trip through the strand's queue.
    if (s.strand.running_in_this_thread() && s.posted_sends.load() == 0) {
        StrandSteps{s, state_}.write_record(data);
        return;
    }
    s.posted_sends.fetch_add(1);
    // Deferred: usrsctp's output comes from a step on the SCTP strand that is about to end, and the record is
    // written on this thread right after it instead of on another thread woken for it.
    asio::defer(s.strand, [self = shared_from_this(), data = std::move(data)] {
        self->impl_->posted_sends.fetch_sub(1);
        StrandSteps{*self->impl_, self->state_}.write_record(data);
    });
}

asio::awaitable<Result<void>> DtlsTransport::send(std::vector<std::uint8_t> data) {
    co_return co_await async::on_strand(impl_->strand, &Impl::send_on_strand, shared_from_this(), std::move(data));
}

asio::awaitable<Result<void>> DtlsTransport::Impl::send_on_strand(std::shared_ptr<DtlsTransport> self,
                                                                  std::vector<std::uint8_t> data) {
    if (self->state_.load() != DtlsState::Connected) co_return Error("DTLS: not connected");
    if (!StrandSteps{*self->impl_, self->state_}.write_record(data)) {
        co_return Error("DTLS: write failed: " + openssl_errors());
    }
    co_return Result<void>{};
}

asio::awaitable<void> DtlsTransport::close() {
    co_await async::on_strand(impl_->strand, &Impl::close_on_strand, shared_from_this());
}

asio::awaitable<void> DtlsTransport::Impl::close_on_strand(std::shared_ptr<DtlsTransport> self) {
    Impl& s = *self->impl_;
    StrandSteps steps{s, self->state_};
    // Nothing goes up from here; the handlers let go of what they hold.
    s.data_handler = nullptr;
    s.rtp_handler = nullptr;
    s.held.clear();
    if (!s.stopped) {
        if (s.handshake_done) {
            ERR_clear_error();
            SSL_shutdown(s.ssl);  // queues close_notify
            steps.flush();
        }
        steps.set_state(DtlsState::Closed);
        steps.stop();
    }
    if (!s.started) s.writer_done.close();
    // The close_notify leaves before we return.
    // The close goes on after the wait's limit either way.
    (void)co_await async::with_timeout(s.writer_done.wait(), 2s, *s.config.clock);
}

}  // namespace quill::rtc
