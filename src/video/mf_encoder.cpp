#include "video/mf_encoder.hpp"

#include "base/output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

namespace quill::video {
namespace {

using platform::CodecSetting;
using platform::CodecValue;
using Clock = std::chrono::steady_clock;

CodecValue ui4(std::uint32_t v) { return {false, v}; }
CodecValue boolean(bool v) { return {true, v ? 1u : 0u}; }

std::string with_name(const std::string& name, const base::Error& e) { return name + ": " + e.message(); }

}  // namespace

std::vector<CodecSettingValue> codec_settings(std::uint32_t fps, std::uint32_t br) {
    const std::uint32_t fps1 = fps == 0 ? 1 : fps;
    const std::uint32_t avg = std::max<std::uint32_t>(br, 200000);
    const std::uint32_t mean = std::min<std::uint32_t>(avg, std::max<std::uint32_t>(
                                                                 static_cast<std::uint32_t>(std::uint64_t{avg} * 7 / 10),
                                                                 200000));
    const std::uint64_t twice_per_frame = 2ull * (br / std::min<std::uint32_t>(fps1, 30));
    const std::uint32_t buffer = std::max<std::uint32_t>(
        {static_cast<std::uint32_t>(std::min<std::uint64_t>(twice_per_frame, std::numeric_limits<std::uint32_t>::max())),
         br / 4, 8000});
    const std::uint64_t gop2 = 2ull * fps1;
    const std::uint32_t gop = gop2 < 16 ? 15 : static_cast<std::uint32_t>(std::min<std::uint64_t>(gop2, 0xffffffffu));
    return {
        {CodecSetting::scenario_info, ui4(1)},
        {CodecSetting::low_latency_mode, boolean(true)},
        {CodecSetting::common_low_latency, boolean(true)},
        {CodecSetting::common_real_time, boolean(true)},
        {CodecSetting::quality_vs_speed, ui4(25)},
        {CodecSetting::buffer_size, ui4(buffer)},
        {CodecSetting::rate_control_mode, ui4(4)},
        {CodecSetting::mean_bit_rate, ui4(mean)},
        {CodecSetting::max_bit_rate, ui4(std::max(br, mean))},
        {CodecSetting::gop_size, ui4(gop)},
        {CodecSetting::b_picture_count, ui4(0)},
        {CodecSetting::max_ref_frames, ui4(1)},
    };
}

std::uint32_t mf_input_stride(platform::H264Transform& transform, std::uint32_t width) {
    auto stride = transform.input_stride();
    if (!stride || *stride <= 0) return width;
    const auto s = static_cast<std::uint64_t>(*stride);
    if (s < width || s > 4ull * width) return width;
    return static_cast<std::uint32_t>(s);
}

platform::OutputStreamInfo mf_output_stream(platform::H264Transform& transform) {
    auto info = transform.output_stream_info();
    if (!info) return {1u << 20, false};
    return {std::max<std::uint32_t>(info->size, 1u << 20), info->provides_samples};
}

Bytes mf_sequence_header(platform::H264Transform& transform) {
    auto header = transform.sequence_header();
    if (!header || header->empty() || header->size() > 4096) return {};
    return *header;
}

base::Result<std::unique_ptr<MfEncoder>> open_mf_encoder(const std::string& stream_name, std::uint32_t width,
                                                         std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
                                                         std::span<const platform::EncoderSearch> searches) {
    if (auto started = platform::start_media_foundation(); !started) return started.error();
    std::vector<std::unique_ptr<platform::H264TransformCandidate>> candidates;
    for (auto search : searches) {
        auto found = platform::find_h264_encoders(search);
        if (!found) return found.error();
        if (!found->empty()) {
            candidates = std::move(*found);
            break;
        }
    }
    if (candidates.empty()) return base::Error("no hardware H.264 encoder");

    const auto settings = codec_settings(fps, bitrate);
    base::Error kept;
    for (auto& candidate : candidates) {
        std::string name = candidate->friendly_name();
        if (name.empty()) name = "Hardware H.264";
        auto activated = candidate->activate();
        if (!activated) {
            kept = base::Error(with_name(name, activated.error()));
            continue;
        }
        auto encoder = std::make_unique<MfEncoder>();
        platform::H264Transform& t = **activated;
        const auto async = t.async_attribute();
        encoder->asynchronous = async && *async != 0;
        if (encoder->asynchronous) {
            if (auto unlocked = t.unlock_async(); !unlocked) {
                kept = unlocked.error();
                continue;
            }
        }
        (void)t.set_low_latency();  // a transform without the setting encodes all the same
        encoder->codec_api = t.has_codec_api();
        if (encoder->codec_api)
            // A transform without the setting encodes all the same.
            for (std::size_t i = 0; i < 4; ++i) (void)t.set_codec_value(settings[i].setting, settings[i].value);
        platform::H264OutputType out{std::max<std::uint32_t>(bitrate, 200000), width, height, fps};
        if (auto set = t.set_output_type(out); !set) {
            kept = base::Error(with_name(name, set.error()));
            continue;
        }
        platform::Nv12InputType in{width, height, width, fps};
        if (auto set = t.set_input_type(in); !set) {
            kept = base::Error(with_name(name, set.error()));
            continue;
        }
        if (encoder->codec_api)
            // A transform without the setting encodes all the same.
            for (const auto& s : settings) (void)t.set_codec_value(s.setting, s.value);
        if (auto begun = t.begin_streaming(); !begun) {
            kept = begun.error();
            continue;
        }
        if (encoder->asynchronous) {
            if (auto events = t.open_events(); !events) {
                kept = base::Error(name + " events: " + events.error().message());
                continue;
            }
        }
        const auto stream = mf_output_stream(t);
        encoder->output_buffer_size = stream.size;
        encoder->provides_samples = stream.provides_samples;
        encoder->input_stride = mf_input_stride(t, width);
        encoder->sequence_header = mf_sequence_header(t);
        encoder->name = name;
        encoder->stream_name = stream_name;
        encoder->last_size_log = Clock::now();
        encoder->fps = std::max<std::uint32_t>(fps, 1);
        encoder->width = width;
        encoder->height = height;
        encoder->transform = std::move(*activated);
        return encoder;
    }
    return kept;
}

base::Result<void> mf_submit_input(MfEncoder& encoder, const Bytes& nv12) {
    const std::int64_t duration = 10'000'000 / encoder.fps;
    const auto time = static_cast<std::int64_t>(encoder.submitted) * duration;
    if (auto given = encoder.transform->process_input(nv12, time, duration); !given) return given.error();
    ++encoder.submitted;
    return {};
}

base::Result<Bytes> mf_collect_output(MfEncoder& encoder) {
    // A transform that provides its own samples (often hardware: cbSize 0) gets none from us.
    std::optional<std::uint32_t> size;
    if (!encoder.provides_samples) size = encoder.output_buffer_size;
    auto output = encoder.transform->process_output(size);
    if (!output) return base::Error("hardware process output: " + output.error().message());
    if (std::holds_alternative<platform::NeedMoreInput>(*output)) return Bytes{};
    return std::get<Bytes>(std::move(*output));
}

namespace {

base::Result<Bytes> encode_sync(MfEncoder& encoder, const Bytes& nv12) {
    if (auto given = mf_submit_input(encoder, nv12); !given) return given.error();
    Bytes collected;
    for (int i = 0; i < 8; ++i) {
        auto out = mf_collect_output(encoder);
        if (!out) {
            if (collected.empty()) return out.error();
            break;
        }
        if (out->empty()) break;
        const Bytes annex_b = to_annex_b(*out);
        collected.insert(collected.end(), annex_b.begin(), annex_b.end());
    }
    if (collected.empty()) return base::Error("hardware encoder produced no packet");
    return collected;
}

base::Result<Bytes> encode_async(MfEncoder& encoder, const Bytes& nv12) {
    const auto deadline = Clock::now() + (encoder.submitted < 3 ? std::chrono::milliseconds(500)
                                                                  : std::chrono::milliseconds(250));
    bool submits = false, again = false;
    std::vector<std::uint32_t> events;
    Bytes collected;
    if (encoder.need_input_pending) {
        if (auto given = mf_submit_input(encoder, nv12); !given) return given.error();
        encoder.need_input_pending = false;
        submits = true;
    }
    int polls = 0;
    while (Clock::now() < deadline) {
        auto event = encoder.transform->next_event();
        if (!event) return event.error();
        if (!*event) {
            if (submits && has_slice_unit(collected)) break;
            ++polls;
            if (polls < 48) {
                platform::yield_thread();
            } else if (polls < 96) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            continue;
        }
        polls = 0;
        const std::uint32_t type = **event;
        if (events.size() < 8) events.push_back(type);
        if (type == platform::EVENT_NEED_INPUT) {
            if (!submits) {
                if (auto given = mf_submit_input(encoder, nv12); !given) return given.error();
                submits = true;
            } else if (!has_slice_unit(collected) && !again) {
                if (auto given = mf_submit_input(encoder, nv12); !given) return given.error();
                again = true;
            } else if (has_slice_unit(collected)) {
                encoder.need_input_pending = true;
                break;
            }
        } else if (type == platform::EVENT_HAVE_OUTPUT) {
            auto out = mf_collect_output(encoder);
            if (!out) return out.error();
            const Bytes annex_b = to_annex_b(*out);
            collected.insert(collected.end(), annex_b.begin(), annex_b.end());
        }
    }
    if (has_slice_unit(collected)) return collected;
    std::string list;
    for (std::size_t i = 0; i < events.size(); ++i) list += (i ? ", " : "") + std::to_string(events[i]);
    return base::Error(fmt::format("hardware encoder produced no picture (submits={}, again={}, events=[{}])", submits,
                                   again, list));
}

}  // namespace

base::Result<Bytes> mf_encode_sample(MfEncoder& encoder, const Bytes& nv12) {
    return encoder.asynchronous ? encode_async(encoder, nv12) : encode_sync(encoder, nv12);
}

}  // namespace quill::video
