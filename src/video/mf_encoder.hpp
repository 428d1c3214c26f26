#pragma once
// The Media Foundation backend of the H.264 encoder: the transform chosen among the hardware candidates, set up
// for low-latency screen content, and the feeding and collecting of one picture in the synchronous and in the
// event-driven asynchronous model.

#include "video/annex_b.hpp"

#include "platform/h264_transform.hpp"

#include "base/error.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quill::video {

struct MfEncoder {
    std::string name;
    Bytes sequence_header;
    Bytes padded;
    std::string stream_name;
    std::uint64_t last_idr_size = 0;
    std::uint64_t last_delta_size = 0;
    std::chrono::steady_clock::time_point last_size_log;
    std::unique_ptr<platform::H264Transform> transform;
    bool asynchronous = false;
    std::uint64_t submitted = 0;
    bool codec_api = false;
    std::uint32_t fps = 1;
    std::uint32_t output_buffer_size = 1 << 20;
    // The transform allocates its output samples itself: ProcessOutput gets none from us.
    bool provides_samples = false;
    std::uint32_t width = 0, height = 0;
    std::uint32_t input_stride = 0;
    bool need_input_pending = false;
};

// The codec settings for these arguments, rows 1 to 12 in order.
struct CodecSettingValue {
    platform::CodecSetting setting;
    platform::CodecValue value;
};
std::vector<CodecSettingValue> codec_settings(std::uint32_t fps, std::uint32_t bitrate);

// The passes the product searches, in order: hardware encoders only.
inline constexpr std::array<platform::EncoderSearch, 3> HARDWARE_SEARCHES = {
    platform::EncoderSearch::local_hardware_nv12, platform::EncoderSearch::hardware_nv12,
    platform::EncoderSearch::hardware_any};

// The first hardware encoder that takes every setting; the error of the last candidate (or "no hardware H.264
// encoder") when none does. `searches` is for tests that drive a software transform.
base::Result<std::unique_ptr<MfEncoder>> open_mf_encoder(
    const std::string& stream_name, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
    std::uint32_t bitrate, std::span<const platform::EncoderSearch> searches = HARDWARE_SEARCHES);

std::uint32_t mf_input_stride(platform::H264Transform& transform, std::uint32_t width);
// The output buffer size and whether the transform provides its own samples.
platform::OutputStreamInfo mf_output_stream(platform::H264Transform& transform);
Bytes mf_sequence_header(platform::H264Transform& transform);

base::Result<void> mf_submit_input(MfEncoder& encoder, const Bytes& nv12);
// No output yet (empty), the bytes, or an error.
base::Result<Bytes> mf_collect_output(MfEncoder& encoder);
base::Result<Bytes> mf_encode_sample(MfEncoder& encoder, const Bytes& nv12);

}  // namespace quill::video
