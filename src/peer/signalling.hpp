#pragma once
// The texts a peer session exchanges with its viewer: the viewer's offer and candidates in, our answer and
// candidates out. Inbound texts are read strictly; a text that does not fit is dropped by the caller.

#include "base/json/read_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::peer {

struct SdpMessage {
    std::string sdp;
};

struct CandidateMessage {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;
};

struct ClientMessage {
    std::string type;
    std::optional<SdpMessage> offer;
    std::optional<CandidateMessage> candidate;
};

base::json::ReadResult<ClientMessage> parse_client_message(std::string_view text);

// {"answer":{"sdp":S,"type":"answer"},"from":"quill","type":"webrtc_answer"}
std::string answer_text(std::string_view sdp);
// {"candidate":{"candidate":C,"sdpMLineIndex":N,"sdpMid":M},"from":"quill","type":"webrtc_ice_candidate"}
std::string candidate_text(std::string_view line, std::string_view sdp_mid, std::uint16_t sdp_mline_index);

}  // namespace quill::peer
