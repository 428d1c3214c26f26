#pragma once
// The two codecs a peer session offers, and the media engine that holds them.

#include "rtc/media_engine.hpp"

#include "base/error.hpp"

namespace quill::peer {

rtc::RtpCodecCapability h264_capability();  // for the tracks: no feedback
rtc::RtpCodecCapability opus_capability();

// H.264 (payload type 109, with REMB, FIR, NACK and PLI feedback), then Opus (111), then the default
// processors. Transport-wide congestion feedback stays out: a browser that gets it stops sending REMB, which the
// link-rate report reads.
base::Result<void> register_session_codecs(rtc::MediaEngine& engine, rtc::MediaProcessors& processors);

}  // namespace quill::peer
