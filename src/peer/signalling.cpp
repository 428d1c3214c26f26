#include "peer/signalling.hpp"

#include "base/json/reader.hpp"
#include "base/json/record.hpp"

#include <nlohmann/json.hpp>

namespace quill::peer {

namespace json = base::json;

namespace {

// The array form must give every field (null for the optional ones), so short arrays are refused.
const json::Record<SdpMessage>& sdp_record() {
    static const auto r = json::record<SdpMessage>("SdpMessage", {json::required("sdp", &SdpMessage::sdp)},
                                                   json::Trailing::refuse, json::ShortArray::refuse);
    return r;
}

const json::Record<CandidateMessage>& candidate_record() {
    static const auto r = json::record<CandidateMessage>(
        "CandidateMessage",
        {
            json::required("candidate", &CandidateMessage::candidate),
            json::optional("sdpMid", &CandidateMessage::sdp_mid),
            json::optional("sdpMLineIndex", &CandidateMessage::sdp_mline_index),
            json::optional("usernameFragment", &CandidateMessage::username_fragment),
        },
        json::Trailing::refuse, json::ShortArray::refuse);
    return r;
}

const json::Record<ClientMessage>& client_record() {
    static const auto r = json::record<ClientMessage>(
        "ClientMessage",
        {
            json::required("type", &ClientMessage::type),
            json::optional("offer", &ClientMessage::offer, sdp_record()),
            json::optional("candidate", &ClientMessage::candidate, candidate_record()),
        },
        json::Trailing::refuse, json::ShortArray::refuse);
    return r;
}

std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

json::ReadResult<ClientMessage> parse_client_message(std::string_view text) {
    return json::read(client_record(), text);
}

// nlohmann::json objects are sorted maps, which is the order the viewer side expects.
std::string answer_text(std::string_view sdp) {
    nlohmann::json j;
    j["answer"] = {{"sdp", std::string(sdp)}, {"type", "answer"}};
    j["from"] = "quill";
    j["type"] = "webrtc_answer";
    return dump(j);
}

std::string candidate_text(std::string_view line, std::string_view sdp_mid, std::uint16_t sdp_mline_index) {
    nlohmann::json j;
    j["candidate"] = {{"candidate", std::string(line)}, {"sdpMLineIndex", sdp_mline_index}, {"sdpMid", std::string(sdp_mid)}};
    j["from"] = "quill";
    j["type"] = "webrtc_ice_candidate";
    return dump(j);
}

}  // namespace quill::peer
