#pragma once
// A local media track fed with whole samples: an H.264 access unit in Annex-B form, or one Opus packet, each with
// its duration: the time since the sample before it. The stack packetizes them. A picture's RTP timestamp is the
// instant it is written, on the codec's clock; a sound packet's is the previous one moved on by that packet's own
// duration. Until the track is placed on
// a negotiated section and the connection is up, samples are taken and dropped (a track that found no section
// stays off for good).

#include "rtc/media_engine.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace quill::rtc {

class RtpSender;

class SampleTrack {
public:
    // Refused: a MIME type that is neither "audio/..." nor "video/...", or a clock rate of 0.
    static base::Result<std::shared_ptr<SampleTrack>> create(RtpCodecCapability codec, std::string track_id,
                                                             std::string stream_id);

    MediaKind kind() const { return kind_; }
    const RtpCodecCapability& codec() const { return codec_; }
    const std::string& id() const { return id_; }
    const std::string& stream_id() const { return stream_id_; }

    // One sample. Fails once the track's connection is closed, or when the packets cannot be sent.
    boost::asio::awaitable<base::Result<void>> write_sample(std::span<const std::uint8_t> data,
                                                            std::chrono::nanoseconds duration);

    // The sender that carries the track, set when the track is added to a connection (once).
    base::Result<void> bind(const std::shared_ptr<RtpSender>& sender);

private:
    SampleTrack(MediaKind kind, RtpCodecCapability codec, std::string id, std::string stream_id);

    MediaKind kind_;
    RtpCodecCapability codec_;
    std::string id_;
    std::string stream_id_;
    mutable std::mutex mutex_;
    std::weak_ptr<RtpSender> sender_;
    bool bound_ = false;
};

}  // namespace quill::rtc
