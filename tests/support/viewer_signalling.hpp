#pragma once
// Signalling between a media viewer page (pages/rtc_media_viewer.html) and our peer session, in whatever carries it
// (the fake website, or the session's queues): the page's candidate reports as the viewer's candidate objects, and
// our answer and candidates as the page's commands.

#include "support/chromium_peer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quill::test {

struct MediaViewer {
    std::unique_ptr<ChromiumPeer> peer;
    std::string offer_sdp;
};

// Chromium with the media viewer page inside `netns` (null: ours), once it has made the watch page's offer (one
// receive-only video transceiver and a data channel).
inline base::Result<MediaViewer> start_media_viewer(const NetNamespace* netns) {
    ChromiumPeerOptions options;
    options.netns = netns;
    options.page = "rtc_media_viewer.html";
    auto started = ChromiumPeer::start(options);
    if (!started) return started.error();
    MediaViewer viewer{std::move(*started), {}};
    viewer.peer->command(R"({"type":"offer","layout":"watch"})");
    auto offer = viewer.peer->wait_for_report("offer", 0, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (!offer) return offer.error();
    viewer.offer_sdp = nlohmann::json::parse(*offer, nullptr, false).value("sdp", "");
    return viewer;
}

// A "candidate" report of the page, as the inner object of a "webrtc_ice_candidate" text.
inline nlohmann::json viewer_candidate_of(const std::string& report) {
    const auto c = nlohmann::json::parse(report, nullptr, false);
    if (!c.is_object()) return nlohmann::json::object();
    return {{"candidate", c.value("candidate", "")}, {"sdpMid", c.value("mid", "0")}, {"sdpMLineIndex", 0}};
}

// The page's command for a text our session sent to the viewer: the answer, or one of our candidates; none for
// any other text.
inline std::optional<std::string> page_command_for(const nlohmann::json& text) {
    if (!text.is_object()) return std::nullopt;
    const std::string type = text.value("type", "");
    if (type == "webrtc_answer" && text.contains("answer")) {
        return nlohmann::json{{"type", "answer"}, {"sdp", text["answer"].value("sdp", "")}}.dump();
    }
    if (type == "webrtc_ice_candidate" && text.contains("candidate")) {
        const auto& c = text["candidate"];
        return nlohmann::json{{"type", "candidate"},
                              {"candidate", c.value("candidate", "")},
                              {"mid", c.value("sdpMid", "0")},
                              {"index", c.value("sdpMLineIndex", 0)}}
            .dump();
    }
    return std::nullopt;
}

}  // namespace quill::test
