#pragma once
// Session descriptions (RFC 8866) as far as a browser's offer and our answer need them: the session lines, the
// media sections, and the attributes of ICE (RFC 8839), DTLS (RFC 8842, 8122) and SCTP (RFC 8841). What the parser
// does not know it keeps as a plain attribute, so nothing in an offer is lost; what it cannot read it refuses.
//
// The offer comes from the network (through the website), so the parser is strict about structure and bounded in
// what it keeps: at most MAX_SDP_SIZE bytes, MAX_MEDIA_SECTIONS sections, MAX_ATTRIBUTES attributes in all.

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::rtc {

inline constexpr std::size_t MAX_SDP_SIZE = 256 * 1024;
inline constexpr std::size_t MAX_MEDIA_SECTIONS = 64;
inline constexpr std::size_t MAX_ATTRIBUTES = 4096;

// The data channel section's SCTP facts (RFC 8841): the port both ends take unless a=sctp-port says otherwise,
// the longest message our answer lets the viewer send (a=max-message-size), and what a description without that
// attribute allows.
inline constexpr std::uint16_t SCTP_PORT = 5000;
inline constexpr std::uint32_t MAX_MESSAGE_SIZE = 262144;
inline constexpr std::uint32_t DEFAULT_MAX_MESSAGE_SIZE = 65536;

// "a=name" or "a=name:value".
struct SdpAttribute {
    std::string name;
    std::optional<std::string> value;

    friend bool operator==(const SdpAttribute&, const SdpAttribute&) = default;
};

// "a=fingerprint:sha-256 AB:CD:..." (RFC 8122): the hash function in lower case, the value as given.
struct SdpFingerprint {
    std::string algorithm;
    std::string value;

    friend bool operator==(const SdpFingerprint&, const SdpFingerprint&) = default;
};

// "a=setup:" (RFC 4145, 8842).
enum class SdpSetup : std::uint8_t { Unspecified, Actpass, Active, Passive, Holdconn };
std::string_view sdp_setup_name(SdpSetup setup);  // "actpass", ...; "" for Unspecified

// "o=" (RFC 8866 5.2).
struct SdpOrigin {
    std::string username = "-";
    std::string session_id = "0";
    std::string session_version = "0";
    std::string net_type = "IN";
    std::string addr_type = "IP4";
    std::string address = "127.0.0.1";
};

// One "m=" section with what follows it up to the next.
struct SdpMedia {
    std::string kind;  // audio, video, application, ...
    std::uint16_t port = 0;
    std::uint16_t port_count = 1;
    std::string protocol;              // "UDP/DTLS/SCTP", "UDP/TLS/RTP/SAVPF", ...
    std::vector<std::string> formats;  // "webrtc-datachannel", payload types
    std::optional<std::string> connection;  // the "c=" value
    std::vector<std::string> bandwidths;    // "b=" values
    std::vector<SdpAttribute> attributes;   // every "a=" line, known or not, in order

    // Taken out of the attributes (the last one wins where only one is meaningful).
    std::string mid;
    std::string ice_ufrag;
    std::string ice_pwd;
    std::vector<std::string> ice_options;
    std::vector<SdpFingerprint> fingerprints;
    SdpSetup setup = SdpSetup::Unspecified;
    std::optional<std::uint16_t> sctp_port;
    std::optional<std::uint32_t> max_message_size;
    std::vector<std::string> candidates;  // the values of "a=candidate:" lines, beginning "candidate:"
    bool end_of_candidates = false;
    bool rtcp_mux = false;
    bool bundle_only = false;

    // The data channel section of RFC 8841: "UDP/DTLS/SCTP webrtc-datachannel" (or the TCP form).
    bool is_data_channel() const;
    // The attributes named `name`, in order.
    std::vector<const SdpAttribute*> attributes_named(std::string_view name) const;
};

struct SessionDescription {
    int version = 0;
    SdpOrigin origin;
    std::string session_name = "-";
    std::optional<std::string> connection;
    std::vector<std::string> times{"0 0"};
    std::vector<SdpAttribute> attributes;  // session-level "a=" lines
    std::vector<SdpMedia> media;

    // Session-level values, which a media section without its own inherits (RFC 8839 5.4, 8122 5).
    std::string ice_ufrag;
    std::string ice_pwd;
    std::vector<std::string> ice_options;
    std::vector<SdpFingerprint> fingerprints;
    SdpSetup setup = SdpSetup::Unspecified;
    bool ice_lite = false;
    std::vector<std::vector<std::string>> bundle_groups;  // the mids of each "a=group:BUNDLE"

    // The effective values of a section: its own, else the session's.
    std::string ice_ufrag_of(const SdpMedia& m) const;
    std::string ice_pwd_of(const SdpMedia& m) const;
    std::vector<SdpFingerprint> fingerprints_of(const SdpMedia& m) const;
    SdpSetup setup_of(const SdpMedia& m) const;
};

// Reads a description. Lines end in CRLF or LF; a last line without an end is taken too. Refused: a missing or
// misplaced "v=", "o=" or "s=" line, a line that is not "<letter>=", a malformed "m=", "o=", "a=fingerprint",
// "a=setup", "a=sctp-port" or "a=max-message-size", and anything past the bounds above.
base::Result<SessionDescription> parse_sdp(std::string_view text);

// Writes a description with CRLF line ends: the session lines, then each section with its connection, bandwidths
// and attributes in order. The extracted fields are not written on their own: they are written as they appear among
// the attributes, so a parsed description writes back what it read (less unknown line types).
std::string write_sdp(const SessionDescription& description);

// Our fingerprint form: the hash's bytes as upper-case hex pairs joined by ':'.
std::string fingerprint_hex(std::span<const std::uint8_t> digest);
// Compares two fingerprint values, ignoring the case of the hex digits.
bool fingerprint_equal(std::string_view a, std::string_view b);

// What we answer for one audio or video section of the offer: the one codec taken from it, the header extensions
// both sides know, and the source we send, if any.
struct SdpMediaAnswer {
    std::size_t section = 0;  // the offer's section, by index
    std::uint8_t payload_type = 0;
    std::string rtpmap;                     // "H264/90000", "opus/48000/2"
    std::string fmtp;                       // empty: no "a=fmtp"
    std::vector<std::string> feedback;      // "nack", "nack pli", ...
    std::vector<std::pair<int, std::string>> extensions;  // id and URI, as the offer numbered them
    bool reduced_size = false;              // the offer allows reduced-size RTCP
    // Sending: "sendonly" with the source's SSRC, CNAME and msid; otherwise the section is "inactive".
    bool send = false;
    std::uint32_t ssrc = 0;
    std::string cname;
    std::string stream_id;
    std::string track_id;
};

// What our answer to a browser's offer holds.
struct AnswerParams {
    std::string ice_ufrag;
    std::string ice_pwd;
    SdpFingerprint fingerprint;       // sha-256 of our certificate
    SdpSetup setup = SdpSetup::Active;  // we are the DTLS client
    std::uint16_t sctp_port = SCTP_PORT;
    std::uint32_t max_message_size = MAX_MESSAGE_SIZE;
    std::vector<std::string> candidates;  // "candidate:..." values known when answering
    bool end_of_candidates = false;
    std::string session_id;  // digits; empty: random
    std::vector<SdpMediaAnswer> media;  // the audio and video sections we accept
};

// The section that carries the transport: the first of the offer that we accept (its first data channel section, or
// a section of `media`). Others are accepted only when bundled with it. None: npos.
std::size_t transport_section(const SessionDescription& offer, std::span<const SdpMediaAnswer> media);

// Answers an offer: its first data channel section and the sections of params.media are accepted, when they are
// bundled with the transport's section (or are that section); every other section is refused (port 0). Every
// accepted section carries our credentials, fingerprint and setup; the answer bundles them when the offer does. Our
// setup: params.setup against "actpass", the opposite of the offer's "active" or "passive". Fails when the offer
// has nothing we accept, or the transport's section lacks credentials, a fingerprint or a mid, or its setup is
// "holdconn".
base::Result<SessionDescription> make_answer(const SessionDescription& offer, const AnswerParams& params);

}  // namespace quill::rtc
