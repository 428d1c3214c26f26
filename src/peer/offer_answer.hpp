#pragma once
// The viewer's first offer turned into our answer: the four tracks attached, the offer applied, the answer made,
// its relay lines taken out and the answer text queued for the viewer.

#include "rtc/peer_connection.hpp"
#include "rtc/rtp_sender.hpp"
#include "rtc/sample_track.hpp"
#include "state/peer_session_settings.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace quill::peer {

struct SessionTracks {
    std::shared_ptr<rtc::SampleTrack> picture;
    std::shared_ptr<rtc::SampleTrack> sound;
    std::shared_ptr<rtc::SampleTrack> monitor;
    std::shared_ptr<rtc::SampleTrack> window;
};

// The four tracks with their ids and codecs.
base::Result<SessionTracks> make_session_tracks();

struct TrackSenders {
    std::shared_ptr<rtc::RtpSender> picture;
    std::shared_ptr<rtc::RtpSender> monitor;  // none when the monitor track could not be attached
    std::shared_ptr<rtc::RtpSender> window;   // likewise
};

base::Error phone_disconnected_error();  // "phone disconnected"

boost::asio::awaitable<base::Result<TrackSenders>> answer_offer(std::shared_ptr<rtc::PeerConnection> connection,
                                                                const SessionTracks& tracks, std::string offer_sdp,
                                                                state::TextSender& outbound);

}  // namespace quill::peer
