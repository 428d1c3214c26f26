#pragma once
// SRTP and SRTCP (RFC 3711, RFC 7714 for AES-GCM) over libsrtp2, keyed by what DTLS exported: one libsrtp session
// protects what we send with the local key, another checks what arrives with the remote key, so that the two
// directions never share replay or rollover state.

#include "rtc/dtls_transport.hpp"

#include "base/error.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quill::rtc {

class SrtpSession {
public:
    // Refused when a key or salt is not of the profile's length.
    static base::Result<SrtpSession> create(const SrtpKeys& keys);
    // Starts the library on a thread of its own, once per process, so that the first session's keys need not wait
    // for it: its start tests every cipher, which takes tens of milliseconds (over 100 on a busy machine) and
    // would otherwise be spent on the DTLS transport's strand, with the association's set-up queued behind it.
    static void prepare_library();
    ~SrtpSession();
    SrtpSession(SrtpSession&&) noexcept;
    SrtpSession& operator=(SrtpSession&&) noexcept;

    // Protected copies of plain packets; refused when the packet is not RTP (or RTCP) enough for libsrtp.
    // The same RTP packet may be protected again (a retransmission keeps its sequence number).
    base::Result<std::vector<std::uint8_t>> protect_rtp(std::span<const std::uint8_t> packet);
    base::Result<std::vector<std::uint8_t>> protect_rtcp(std::span<const std::uint8_t> packet);
    // Plain copies of what arrived; refused on a failed authentication tag and on a replayed packet.
    base::Result<std::vector<std::uint8_t>> unprotect_rtp(std::span<const std::uint8_t> packet);
    base::Result<std::vector<std::uint8_t>> unprotect_rtcp(std::span<const std::uint8_t> packet);

private:
    struct Sessions;
    explicit SrtpSession(std::unique_ptr<Sessions> sessions);
    std::unique_ptr<Sessions> sessions_;
};

}  // namespace quill::rtc
