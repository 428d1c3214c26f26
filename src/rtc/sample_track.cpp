#include "rtc/sample_track.hpp"

#include "rtc/rtp_sender.hpp"

namespace quill::rtc {

base::Result<std::shared_ptr<SampleTrack>> SampleTrack::create(RtpCodecCapability codec, std::string track_id,
                                                              std::string stream_id) {
    std::string_view mime = codec.mime_type;
    std::optional<MediaKind> kind;
    if (mime.size() > 6 && same_mime_type(mime.substr(0, 6), "audio/")) kind = MediaKind::Audio;
    if (mime.size() > 6 && same_mime_type(mime.substr(0, 6), "video/")) kind = MediaKind::Video;
    if (!kind) return base::Error("track " + track_id + ": " + codec.mime_type + " is not an audio or video type");
    if (codec.clock_rate == 0) return base::Error("track " + track_id + ": the codec has no clock rate");
    return std::shared_ptr<SampleTrack>(
        new SampleTrack(*kind, std::move(codec), std::move(track_id), std::move(stream_id)));
}

SampleTrack::SampleTrack(MediaKind kind, RtpCodecCapability codec, std::string id, std::string stream_id)
    : kind_(kind), codec_(std::move(codec)), id_(std::move(id)), stream_id_(std::move(stream_id)) {}

base::Result<void> SampleTrack::bind(const std::shared_ptr<RtpSender>& sender) {
    std::lock_guard lock(mutex_);
    if (bound_) return base::Error("track " + id_ + " (" + stream_id_ + ") is already added to a connection");
    bound_ = true;
    sender_ = sender;
    return {};
}

boost::asio::awaitable<base::Result<void>> SampleTrack::write_sample(std::span<const std::uint8_t> data,
                                                                     std::chrono::nanoseconds duration) {
    std::shared_ptr<RtpSender> sender;
    {
        std::lock_guard lock(mutex_);
        sender = sender_.lock();
    }
    if (!sender) co_return base::Result<void>{};  // not on a connection: nobody to send to
    co_return co_await sender->write_sample(data, duration);
}

}  // namespace quill::rtc
