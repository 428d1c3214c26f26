#pragma once
// The H.264 encoder of one picture stream: a hardware Media Foundation transform, checked picture by picture, or
// OpenH264. Owned by one picture loop and never shared between threads.

#include "video/annex_b.hpp"
#include "video/mf_encoder.hpp"
#include "video/openh264_library.hpp"

#include "base/error.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quill::video {

// Hysteresis state of a picture fingerprint: the 64 previous quantised values.
struct FingerprintState {
    bool valid = false;
    std::array<std::uint8_t, 64> values{};
};

// What the checks know of a hardware encoder's pictures so far. A picture loop that replaces a hardware encoder
// after a failed check hands it on to the new one, so that a broken encoder cannot look new and pass.
struct HardwareChecks {
    Bytes last_packet;
    std::optional<std::chrono::steady_clock::time_point> last_packet_at;
    std::optional<std::chrono::steady_clock::time_point> still_since;
    std::uint64_t source_fingerprint = 0;
    std::uint64_t decoded_fingerprint = 0;
    bool fingerprints_valid = false;
    std::uint32_t frame_count = 0;
    FingerprintState source_quantised;
    FingerprintState decoded_quantised;
    bool stall_logged = false;
    // The last decoded comparison found the picture green or still.
    bool comparison_failed = false;
};

// A check decoder being made, and shown its first key frame, on another thread: its picture buffers take far
// longer to set up than a picture takes to decode, and a new encoder's first picture should not wait for them. The
// packets that come meanwhile wait here, in order, for the decoder to come back.
struct CheckDecoderStart {
    struct Made {
        std::unique_ptr<OpenH264Decoder> decoder;  // none when it could not be made or its first packet failed
        bool open_failed = false;
    };
    std::future<Made> made;
    std::vector<Bytes> waiting;
    // Joined when the encoder is dropped: the thread uses the OpenH264 library, which must outlive it.
    std::jthread thread;
};

struct H264Encoder {
    std::string name;
    Bytes nv12;  // also the I420 buffer of OpenH264
    HardwareChecks checks;
    std::unique_ptr<OpenH264Decoder> decoder;
    // The check decoder has been given an IDR picture; until then it is shown nothing.
    bool decoder_synced = false;
    std::optional<CheckDecoderStart> decoder_start;
    std::unique_ptr<MfEncoder> hardware;
    std::unique_ptr<OpenH264Encoder> software;
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;
};

// The encoder of a stream ("main", "monitor" or "window"): OpenH264 while software video is on, else the first
// usable hardware encoder, else OpenH264. Blocking.
base::Result<std::unique_ptr<H264Encoder>> create_h264_encoder(const std::string& stream_name, std::uint32_t width,
                                                               std::uint32_t height, std::uint32_t fps,
                                                               std::uint32_t bitrate);
base::Result<std::unique_ptr<H264Encoder>> create_openh264_encoder(std::uint32_t fps, std::uint32_t bitrate,
                                                                   std::string_view reason);

// The picture a new encoder is shown before its first frame (see warm_up_encoder): a BGRA picture of its size in
// NV12, or nothing for an odd or short one.
Bytes warm_up_picture(const std::uint8_t* bgra, std::size_t size, std::uint32_t width, std::uint32_t height);
// Shows a new encoder that NV12 picture, whose packet goes nowhere, and a hardware encoder's check decoder that
// packet: their first picture at a size sets up most of their buffers, and a level step's encoder built ahead should
// not make the viewer wait for that. A real picture of the stream, so that the encoder's rate control starts from
// what it will be given. The next picture the encoder is given must be asked to be a key frame, as a new encoder's
// first one is. `nv12` becomes the encoder's own input buffer, which it would otherwise allocate at its first
// picture: a picture handed to a build on another thread costs 12 bits a pixel instead of a BGRA copy's 32.
base::Result<void> warm_up_encoder(H264Encoder& encoder, Bytes nv12, std::uint32_t width, std::uint32_t height);

// One BGRA picture into one Annex-B access unit. `unchanged` tells that capture produced no new picture since the
// last one. `now` is the monotonic clock's reading the checks use.
base::Result<Bytes> encode_picture(H264Encoder& encoder, const std::uint8_t* bgra, std::size_t size,
                                   std::uint32_t width, std::uint32_t height, bool force_key, bool unchanged,
                                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// encode_picture of a captured frame not yet at the encoder's size: scaled as scale_picture does (its result is
// the same). OpenH264 takes the frame converted as it is scaled, so the picture at its target size is never held
// whole and the frame is read once; the hardware encoder, whose checks read the scaled picture, gets it scaled into
// `scaled` (the caller's, kept from picture to picture; its memory goes back when a picture does not need it).
base::Result<Bytes> encode_picture_at_size(H264Encoder& encoder, std::span<const std::uint8_t> frame,
                                           std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t width,
                                           std::uint32_t height, std::vector<std::uint8_t>& scaled, bool force_key,
                                           bool unchanged,
                                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// FNV-1a 64 of the 64 samples quantised with hysteresis against the previous values; updates the state.
std::uint64_t picture_fingerprint(const std::array<std::uint8_t, 64>& samples, FingerprintState& state);

// Clears the list of recent failed hardware checks.
void reset_encoder_counters();

}  // namespace quill::video
