#include "peer/offer_answer.hpp"

#include "peer/candidate_policy.hpp"
#include "peer/codecs.hpp"
#include "peer/signalling.hpp"

#include "base/output.hpp"

namespace quill::peer {

base::Result<SessionTracks> make_session_tracks() {
    SessionTracks tracks;
    auto picture = rtc::SampleTrack::create(h264_capability(), "video", "quill-picture");
    if (!picture) return picture.error();
    auto sound = rtc::SampleTrack::create(opus_capability(), "audio", "quill-sound");
    if (!sound) return sound.error();
    auto monitor = rtc::SampleTrack::create(h264_capability(), "video", "quill-monitor");
    if (!monitor) return monitor.error();
    auto window = rtc::SampleTrack::create(h264_capability(), "video", "quill-window");
    if (!window) return window.error();
    tracks.picture = *picture;
    tracks.sound = *sound;
    tracks.monitor = *monitor;
    tracks.window = *window;
    return tracks;
}

base::Error phone_disconnected_error() { return base::Error("phone disconnected"); }

boost::asio::awaitable<base::Result<TrackSenders>> answer_offer(std::shared_ptr<rtc::PeerConnection> connection,
                                                                const SessionTracks& tracks, std::string offer_sdp,
                                                                state::TextSender& outbound) {
    TrackSenders senders;
    // Only the picture track is needed; the others are a nicety the session can go without.
    if (auto sound = connection->add_track(tracks.sound); !sound) {
        base::err_line("Quill audio track: " + sound.error().message());
    }
    auto picture = connection->add_track(tracks.picture);
    if (!picture) co_return picture.error();
    senders.picture = *picture;
    if (auto monitor = connection->add_track(tracks.monitor); monitor) {
        senders.monitor = *monitor;
    } else {
        base::err_line("Quill monitor track: " + monitor.error().message());
    }
    if (auto window = connection->add_track(tracks.window); window) {
        senders.window = *window;
    } else {
        base::err_line("Quill window track: " + window.error().message());
    }

    // GCC 12: named before the co_await, not built inside it
    auto applying = connection->set_remote_offer(std::move(offer_sdp));
    auto applied = co_await std::move(applying);
    if (!applied) co_return applied.error();
    auto answer = co_await connection->create_answer();
    if (!answer) co_return answer.error();
    // The answer as it stands now, with what was gathered meanwhile; later candidates trickle on their own.
    const auto local = connection->local_description();
    if (!local) co_return base::Error("missing local description");

    // Relay lines never go out with the answer: they wait for the relay hold's decision.
    auto text = answer_text(strip_relay_candidates(*local));
    if (!outbound.try_send(std::move(text))) co_return phone_disconnected_error();
    co_return senders;
}

}  // namespace quill::peer
