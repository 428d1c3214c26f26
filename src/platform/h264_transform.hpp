#pragma once
// The hardware H.264 encoder: a Media Foundation transform's calls, one to one. The candidate loop, the settings
// values, the wait of an asynchronous transform, the stream and buffer rules and the checks live above.

#include "base/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quill::platform {

// CoInitializeEx (multithreaded) and MFStartup (lite) on this thread.
base::Result<void> start_media_foundation();

// The MFTEnumEx passes, in the order they are tried.
enum class EncoderSearch {
    local_hardware_nv12,  // hardware, local, sorted; NV12 in
    hardware_nv12,        // hardware, sorted; NV12 in
    hardware_any,         // hardware, sorted; any input
    // Software transforms too (synchronous and asynchronous, local, sorted; NV12 in). Never searched by the
    // product, which takes hardware encoders only: tests use it to drive the feeding and collecting on a real
    // transform where no hardware encoder exists.
    any_nv12,
};

// The codec settings the encoder sets through ICodecAPI.
enum class CodecSetting {
    scenario_info,
    low_latency_mode,
    common_low_latency,
    common_real_time,
    quality_vs_speed,
    buffer_size,
    rate_control_mode,
    mean_bit_rate,
    max_bit_rate,
    gop_size,
    b_picture_count,
    max_ref_frames,
    force_key_frame,
};
// VT_BOOL or VT_UI4.
struct CodecValue {
    bool is_bool = false;
    std::uint32_t value = 0;
};

// The media types: H.264 baseline out, NV12 in, progressive, square pixels.
struct H264OutputType {
    std::uint32_t avg_bitrate = 0;
    std::uint32_t width = 0, height = 0;
    std::uint32_t fps = 0;  // frame rate fps/1
};
struct Nv12InputType {
    std::uint32_t width = 0, height = 0;
    std::uint32_t default_stride = 0;
    std::uint32_t fps = 0;
};

struct OutputStreamInfo {
    std::uint32_t size = 0;            // cbSize
    bool provides_samples = false;     // MFT_OUTPUT_STREAM_PROVIDES_SAMPLES
};

// What ProcessOutput gave: MF_E_TRANSFORM_NEED_MORE_INPUT, or the sample's bytes (contiguous).
struct NeedMoreInput {};
using TransformOutput = std::variant<NeedMoreInput, std::vector<std::uint8_t>>;

inline constexpr std::uint32_t EVENT_NEED_INPUT = 601;   // METransformNeedInput
inline constexpr std::uint32_t EVENT_HAVE_OUTPUT = 602;  // METransformHaveOutput

class H264Transform {
public:
    virtual ~H264Transform() = default;
    // MF_TRANSFORM_ASYNC of the attributes; nothing when they cannot be read.
    virtual std::optional<std::uint32_t> async_attribute() = 0;
    // MF_TRANSFORM_ASYNC_UNLOCK = 1.
    virtual base::Result<void> unlock_async() = 0;
    // MF_LOW_LATENCY = 1.
    virtual base::Result<void> set_low_latency() = 0;
    // The transform offers ICodecAPI.
    virtual bool has_codec_api() = 0;
    virtual base::Result<void> set_codec_value(CodecSetting setting, CodecValue value) = 0;
    virtual base::Result<void> set_output_type(const H264OutputType& type) = 0;
    virtual base::Result<void> set_input_type(const Nv12InputType& type) = 0;
    // MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, then MFT_MESSAGE_NOTIFY_START_OF_STREAM.
    virtual base::Result<void> begin_streaming() = 0;
    // IMFMediaEventGenerator of an asynchronous transform.
    virtual base::Result<void> open_events() = 0;
    // MF_MT_DEFAULT_STRIDE of the current input type.
    virtual base::Result<std::int32_t> input_stride() = 0;
    virtual base::Result<OutputStreamInfo> output_stream_info() = 0;
    // MF_MT_MPEG_SEQUENCE_HEADER of the current output type.
    virtual base::Result<std::vector<std::uint8_t>> sequence_header() = 0;
    // A memory-buffer sample of the bytes, with its time and duration in 100 ns units.
    virtual base::Result<void> process_input(const std::vector<std::uint8_t>& picture, std::int64_t time,
                                             std::int64_t duration) = 0;
    // ProcessOutput on stream 0: with a new sample of `buffer_size` bytes, or with none when the transform
    // provides its own (`buffer_size` empty); the sample it returns is released here.
    virtual base::Result<TransformOutput> process_output(std::optional<std::uint32_t> buffer_size) = 0;
    // GetEvent without waiting: the event's type, or nothing when none is queued.
    virtual base::Result<std::optional<std::uint32_t>> next_event() = 0;
};

class H264TransformCandidate {
public:
    virtual ~H264TransformCandidate() = default;
    // MFT_FRIENDLY_NAME_Attribute; empty when unknown.
    virtual std::string friendly_name() = 0;
    // ActivateObject for IMFTransform. The error is the HRESULT's text.
    virtual base::Result<std::unique_ptr<H264Transform>> activate() = 0;
};

// MFTEnumEx for H.264 video encoders in one pass; null entries are skipped.
base::Result<std::vector<std::unique_ptr<H264TransformCandidate>>> find_h264_encoders(EncoderSearch search);

// SwitchToThread.
void yield_thread();

}  // namespace quill::platform
