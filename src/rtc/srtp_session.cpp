#include "rtc/srtp_session.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace quill::rtc {
namespace {

// Replay window in packets: wide enough for the reordering a congested path gives at video rates.
constexpr unsigned long REPLAY_WINDOW = 1024;

// One outbound session held for the life of the process, never used to protect a packet. A crypto backend that
// starts itself for a cipher and shuts down with its last one (NSS, as Debian builds libsrtp2) would otherwise
// start twice for every session made while no other is open: about 4 ms of a session's keying.
void keep_backend_started() {
    std::vector<std::uint8_t> master(SRTP_AES_128_KEY_LEN + SRTP_SALT_LEN);
    if (RAND_bytes(master.data(), static_cast<int>(master.size())) != 1) return;  // sessions only start slower
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = master.data();
    static srtp_t kept = nullptr;
    (void)srtp_create(&kept, &policy);
    OPENSSL_cleanse(master.data(), master.size());
}

base::Result<void> init_library() {
    static std::once_flag once;
    static srtp_err_status_t status = srtp_err_status_ok;
    std::call_once(once, [] {
        status = srtp_init();
        if (status == srtp_err_status_ok) keep_backend_started();
    });
    if (status != srtp_err_status_ok) return base::Error("libsrtp init failed: " + std::to_string(status));
    return {};
}

struct Lengths {
    std::size_t key;
    std::size_t salt;
};

Lengths lengths_of(SrtpProfile profile) {
    return profile == SrtpProfile::AeadAes128Gcm ? Lengths{SRTP_AES_128_KEY_LEN, SRTP_AEAD_SALT_LEN}
                                                 : Lengths{SRTP_AES_128_KEY_LEN, SRTP_SALT_LEN};
}

base::Result<srtp_t> make_session(SrtpProfile profile, const std::vector<std::uint8_t>& key,
                                  const std::vector<std::uint8_t>& salt, bool outbound) {
    const Lengths lengths = lengths_of(profile);
    if (key.size() != lengths.key || salt.size() != lengths.salt)
        return base::Error("SRTP key or salt has the wrong length for " + std::string(srtp_profile_name(profile)));
    std::vector<std::uint8_t> master(key);
    master.insert(master.end(), salt.begin(), salt.end());

    srtp_policy_t policy{};
    if (profile == SrtpProfile::AeadAes128Gcm) {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = master.data();
    policy.window_size = REPLAY_WINDOW;
    policy.allow_repeat_tx = outbound ? 1 : 0;
    srtp_t session = nullptr;
    const srtp_err_status_t status = srtp_create(&session, &policy);
    if (status != srtp_err_status_ok) return base::Error("srtp_create failed: " + std::to_string(status));
    return session;
}

std::string failure(const char* what, srtp_err_status_t status) {
    switch (status) {
    case srtp_err_status_auth_fail: return std::string(what) + ": authentication failed";
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old: return std::string(what) + ": replayed packet";
    default: return std::string(what) + " failed: " + std::to_string(status);
    }
}

using Transform = srtp_err_status_t (*)(srtp_t, void*, int*);

base::Result<std::vector<std::uint8_t>> apply(srtp_t session, Transform transform, const char* what,
                                              std::span<const std::uint8_t> packet, bool grows) {
    if (packet.size() > static_cast<std::size_t>(INT_MAX) - SRTP_MAX_TRAILER_LEN)
        return base::Error(std::string(what) + ": packet is too large");
    // libsrtp writes the tag (and SRTCP index) after the packet in place.
    std::vector<std::uint8_t> buffer(packet.size() + (grows ? SRTP_MAX_TRAILER_LEN : 0));
    std::copy(packet.begin(), packet.end(), buffer.begin());
    int length = static_cast<int>(packet.size());
    const srtp_err_status_t status = transform(session, buffer.data(), &length);
    if (status != srtp_err_status_ok) return base::Error(failure(what, status));
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

}  // namespace

struct SrtpSession::Sessions {
    srtp_t outbound = nullptr;
    srtp_t inbound = nullptr;
    ~Sessions() {
        if (outbound) srtp_dealloc(outbound);
        if (inbound) srtp_dealloc(inbound);
    }
};

base::Result<SrtpSession> SrtpSession::create(const SrtpKeys& keys) {
    if (auto ready = init_library(); !ready) return ready.error();
    auto sessions = std::make_unique<Sessions>();
    auto outbound = make_session(keys.profile, keys.local_key, keys.local_salt, true);
    if (!outbound) return outbound.error();
    sessions->outbound = *outbound;
    auto inbound = make_session(keys.profile, keys.remote_key, keys.remote_salt, false);
    if (!inbound) return inbound.error();
    sessions->inbound = *inbound;
    return SrtpSession(std::move(sessions));
}

void SrtpSession::prepare_library() {
    // A thread of its own, joined at exit: a process that ends while the start runs must not tear down OpenSSL
    // under it. OpenSSL is in use before the first call here (the certificate, the DTLS context), so its clean-up
    // at exit was registered earlier and runs after this join. A failure is reported by the session that needs it.
    try {
        static const std::jthread preparing([] { (void)init_library(); });
    } catch (const std::system_error&) {
        // No thread to be had: the first session's keys start the library themselves, as they always could.
    }
}

SrtpSession::SrtpSession(std::unique_ptr<Sessions> sessions) : sessions_(std::move(sessions)) {}
SrtpSession::~SrtpSession() = default;
SrtpSession::SrtpSession(SrtpSession&&) noexcept = default;
SrtpSession& SrtpSession::operator=(SrtpSession&&) noexcept = default;

base::Result<std::vector<std::uint8_t>> SrtpSession::protect_rtp(std::span<const std::uint8_t> packet) {
    return apply(sessions_->outbound, srtp_protect, "SRTP protect", packet, true);
}
base::Result<std::vector<std::uint8_t>> SrtpSession::protect_rtcp(std::span<const std::uint8_t> packet) {
    return apply(sessions_->outbound, srtp_protect_rtcp, "SRTCP protect", packet, true);
}
base::Result<std::vector<std::uint8_t>> SrtpSession::unprotect_rtp(std::span<const std::uint8_t> packet) {
    return apply(sessions_->inbound, srtp_unprotect, "SRTP unprotect", packet, false);
}
base::Result<std::vector<std::uint8_t>> SrtpSession::unprotect_rtcp(std::span<const std::uint8_t> packet) {
    return apply(sessions_->inbound, srtp_unprotect_rtcp, "SRTCP unprotect", packet, false);
}

}  // namespace quill::rtc
