#include "platform/h264_transform.hpp"

#include "platform/sim/encoder_world.hpp"
#include "platform/sim/sim_memory.hpp"
#include "platform/sim/world.hpp"

#include "base/h264_nal.hpp"
#include "base/openh264_frames.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

namespace quill::platform {
namespace sim {
namespace {

EncoderWorld the_encoders;
// The records every transform writes into the world: a level step's next encoder is set up and shown its first
// picture on a thread of its own while the current one still encodes, so two transforms write at once.
std::mutex world_records;

}  // namespace

EncoderWorld& encoder_world() { return the_encoders; }

void ActivationGate::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

void ActivationGate::let_go() {
    {
        std::lock_guard lock(mutex_);
        closed_ = false;
    }
    opened_.notify_all();
}

void ActivationGate::pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    if (!opened_.wait_for(lock, limit_, [&] { return !closed_; })) ++gave_up_;
    --waiting_;
}

int ActivationGate::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

int ActivationGate::gave_up() const {
    std::lock_guard lock(mutex_);
    return gave_up_;
}
void reset_encoder_world() {
    std::lock_guard lock(world_records);
    the_encoders = EncoderWorld{};
}

}  // namespace sim

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::TransformFault;

// Debian's OpenH264 as the simulated hardware: real H.264 of the pictures given.
class RealEncoder {
public:
    static base::Result<std::unique_ptr<RealEncoder>> open(std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                                                          std::uint32_t bitrate) {
        std::unique_ptr<RealEncoder> e(new RealEncoder());
        e->library_ = dlopen("libopenh264.so.7", RTLD_NOW | RTLD_LOCAL);
        if (!e->library_) return base::Error("0x80004005 (no OpenH264 behind the simulated encoder)");
        auto create = reinterpret_cast<int (*)(ISVCEncoder**)>(dlsym(e->library_, "WelsCreateSVCEncoder"));
        e->destroy_ = reinterpret_cast<void (*)(ISVCEncoder*)>(dlsym(e->library_, "WelsDestroySVCEncoder"));
        if (!create || !e->destroy_ || create(&e->encoder_) != 0) return base::Error("0x80004005");
        int quiet = 0;
        e->encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
        SEncParamExt p;
        e->encoder_->GetDefaultParams(&p);
        p.iUsageType = CAMERA_VIDEO_REAL_TIME;
        p.iPicWidth = static_cast<int>(w);
        p.iPicHeight = static_cast<int>(h);
        p.iTargetBitrate = static_cast<int>(std::max<std::uint32_t>(bitrate, 200000));
        p.iRCMode = RC_BITRATE_MODE;
        p.fMaxFrameRate = static_cast<float>(std::max<std::uint32_t>(fps, 1));
        p.bEnableFrameSkip = false;
        p.uiIntraPeriod = 0;
        p.iSpatialLayerNum = 1;
        p.iTemporalLayerNum = 1;
        p.eSpsPpsIdStrategy = CONSTANT_ID;
        p.iMultipleThreadIdc = 1;
        p.iNumRefFrame = 1;
        p.bEnableBackgroundDetection = false;
        p.bEnableAdaptiveQuant = false;
        auto& layer = p.sSpatialLayers[0];
        layer.iVideoWidth = p.iPicWidth;
        layer.iVideoHeight = p.iPicHeight;
        layer.fFrameRate = p.fMaxFrameRate;
        layer.iSpatialBitrate = p.iTargetBitrate;
        layer.uiProfileIdc = PRO_BASELINE;
        layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
        // OpenH264 takes its buffers as it is set up; what the allocator handed out meanwhile is counted as its own.
        const sim::AllocationCount counted;
        if (e->encoder_->InitializeExt(&p) != 0) return base::Error("0xC00D36B4 (the type is not supported)");
        e->own_bytes_ = counted.bytes();
        e->initialized_ = true;
        return e;
    }
    ~RealEncoder() {
        if (encoder_) {
            if (initialized_) encoder_->Uninitialize();
            destroy_(encoder_);
        }
        if (library_) dlclose(library_);
    }
    void force_key() { encoder_->ForceIntraFrame(true); }
    std::int64_t own_bytes() const { return own_bytes_; }
    Bytes encode(const Bytes& i420, std::uint32_t w, std::uint32_t h) {
        SSourcePicture pic = base::i420_source_picture(i420.data(), w, h, frame_++ * 33);
        SFrameBSInfo info;
        std::memset(&info, 0, sizeof(info));
        // The first picture sets up the rest of OpenH264's buffers.
        const bool first = frame_ == 1;
        std::optional<sim::AllocationCount> counted;
        if (first) counted.emplace();
        if (encoder_->EncodeFrame(&pic, &info) != cmResultSuccess) return {};
        if (counted) own_bytes_ += counted->bytes();
        return base::encoded_layers(info);
    }

private:
    RealEncoder() = default;
    void* library_ = nullptr;
    void (*destroy_)(ISVCEncoder*) = nullptr;
    ISVCEncoder* encoder_ = nullptr;
    bool initialized_ = false;
    long long frame_ = 0;
    std::int64_t own_bytes_ = 0;
};

// The NAL units of an Annex-B stream with their start codes cut off.
std::vector<Bytes> nal_units(const Bytes& s) {
    std::vector<Bytes> units;
    std::size_t i = 0, start = std::string::npos;
    while (i + 3 <= s.size()) {
        std::size_t code = 0;
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) code = 3;
        if (i + 4 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1) code = 4;
        if (code == 0) {
            ++i;
            continue;
        }
        if (start != std::string::npos) units.emplace_back(s.begin() + std::ptrdiff_t(start), s.begin() + std::ptrdiff_t(i));
        i += code;
        start = i;
    }
    if (start != std::string::npos) units.emplace_back(s.begin() + std::ptrdiff_t(start), s.end());
    return units;
}

class SimH264Transform final : public H264Transform {
public:
    explicit SimH264Transform(sim::SimTransform script) : script_(std::move(script)) {}

    std::optional<std::uint32_t> async_attribute() override { return script_.asynchronous ? 1u : 0u; }
    base::Result<void> unlock_async() override { return {}; }
    base::Result<void> set_low_latency() override { return {}; }
    bool has_codec_api() override { return true; }
    base::Result<void> set_codec_value(CodecSetting setting, CodecValue value) override {
        if (setting == CodecSetting::force_key_frame) {
            if (encoder_) encoder_->force_key();
            return {};
        }
        std::lock_guard lock(sim::world_records);
        sim::encoder_world().settings.emplace_back(setting, value);
        return {};
    }
    base::Result<void> set_output_type(const H264OutputType& type) override {
        if (script_.refuse_types) return base::Error("0xC00D36B4 (the type is not supported)");
        {
            std::lock_guard lock(sim::world_records);
            sim::encoder_world().output_type = type;
        }
        output_ = type;
        return {};
    }
    base::Result<void> set_input_type(const Nv12InputType& type) override {
        if (type.width != output_.width || type.height != output_.height) return base::Error("0xC00D36B4");
        auto opened = RealEncoder::open(type.width, type.height, type.fps, output_.avg_bitrate);
        if (!opened) return opened.error();
        encoder_ = std::move(*opened);
        width_ = type.width;
        height_ = type.height;
        return {};
    }
    base::Result<void> begin_streaming() override {
        if (script_.asynchronous) events_.push_back(EVENT_NEED_INPUT);
        return {};
    }
    base::Result<void> open_events() override { return {}; }
    base::Result<std::int32_t> input_stride() override {
        return script_.input_stride != 0 ? script_.input_stride : static_cast<std::int32_t>(width_);
    }
    base::Result<OutputStreamInfo> output_stream_info() override {
        if (script_.provides_samples) return OutputStreamInfo{0, true};
        return OutputStreamInfo{std::uint32_t(width_) * height_, false};
    }
    base::Result<std::vector<std::uint8_t>> sequence_header() override { return sequence_header_; }

    base::Result<void> process_input(const std::vector<std::uint8_t>& picture, std::int64_t, std::int64_t) override {
        if (pending_ && !script_.asynchronous) return base::Error("0xC00D36B5 (the transform is not accepting input)");
        {
            std::lock_guard lock(sim::world_records);
            sim::encoder_world().input_sizes.push_back(picture.size());
        }
        ++inputs_;
        if (script_.never_outputs) {
            if (inputs_ == 1) events_.push_back(EVENT_NEED_INPUT);
            return {};
        }
        pending_ = encode(picture);
        if (script_.asynchronous) events_.push_back(EVENT_HAVE_OUTPUT);
        return {};
    }

    base::Result<TransformOutput> process_output(std::optional<std::uint32_t> buffer_size) override {
        // The two allocation models: a transform that provides its samples refuses one, the other needs one.
        if (script_.provides_samples && buffer_size) return base::Error("0x80070057 (the parameter is incorrect)");
        if (!script_.provides_samples && !buffer_size) return base::Error("0x80004003 (invalid pointer)");
        if (!pending_) return TransformOutput{NeedMoreInput{}};
        Bytes out = std::move(*pending_);
        pending_.reset();
        if (out.empty() && failing_) return base::Error("0x80004005 (unspecified error)");
        if (buffer_size && out.size() > *buffer_size) return base::Error("0xC00D36B1 (the buffer is too small)");
        if (script_.asynchronous) events_.push_back(EVENT_NEED_INPUT);
        return TransformOutput{std::move(out)};
    }

    base::Result<std::optional<std::uint32_t>> next_event() override {
        if (events_.empty()) return std::optional<std::uint32_t>{};
        const std::uint32_t e = events_.front();
        events_.pop_front();
        return std::optional<std::uint32_t>(e);
    }

private:
    Bytes encode(const std::vector<std::uint8_t>& nv12) {
        const std::uint32_t w = width_, h = height_;
        // A transform reads the stride of the type it was given unless the picture comes padded to its own.
        std::uint32_t stride = static_cast<std::uint32_t>(input_stride().value());
        if (nv12.size() < std::size_t{stride} * h * 3 / 2) stride = w;
        Bytes& i420 = i420_;
        i420.resize(std::size_t{w} * h * 3 / 2);
        const std::size_t needed = std::size_t{stride} * h * 3 / 2;
        if (nv12.size() >= needed) {
            for (std::uint32_t r = 0; r < h; ++r)
                std::memcpy(i420.data() + std::size_t{r} * w, nv12.data() + std::size_t{r} * stride, w);
            std::uint8_t* u = i420.data() + std::size_t{w} * h;
            std::uint8_t* v = u + std::size_t{w / 2} * (h / 2);
            for (std::uint32_t r = 0; r < h / 2; ++r)
                for (std::uint32_t c = 0; c < w / 2; ++c) {
                    const std::uint8_t* uv = nv12.data() + std::size_t{stride} * h + std::size_t{r} * stride + c * 2;
                    u[std::size_t{r} * (w / 2) + c] = uv[0];
                    v[std::size_t{r} * (w / 2) + c] = uv[1];
                }
        } else {
            std::fill(i420.begin(), i420.end(), 0);
        }
        sim::EncoderWorld& world = sim::encoder_world();
        const bool faulty = ++encoded_ > script_.good_pictures && world.faulty_given < script_.faulty_pictures;
        if (faulty) ++world.faulty_given;
        failing_ = faulty && script_.fault == TransformFault::error;
        if (failing_) return {};
        if (faulty && script_.fault == TransformFault::green) std::fill(i420.begin(), i420.end(), 0);
        if (faulty && script_.fault == TransformFault::frozen) i420 = last_good_;
        // Only a frozen transform shows its last good picture again; the others keep no copy of it.
        if (!faulty && script_.fault == TransformFault::frozen) last_good_ = i420;
        Bytes packet = encoder_->encode(i420, w, h);
        share_.set(encoder_->own_bytes() + static_cast<std::int64_t>(i420_.capacity() + last_good_.capacity()));

        // The parameter sets also live in the output type, as a hardware transform reports them.
        Bytes header, rest;
        for (const Bytes& unit : nal_units(packet)) {
            const std::uint8_t type = unit.empty() ? 0 : base::nal_unit_type(unit[0]);
            const bool parameter_set = type == base::NAL_SEQUENCE_PARAMETERS || type == base::NAL_PICTURE_PARAMETERS;
            Bytes& into = parameter_set ? header : rest;
            into.insert(into.end(), {0, 0, 0, 1});
            into.insert(into.end(), unit.begin(), unit.end());
        }
        if (!header.empty()) sequence_header_ = header;

        if (faulty) {
            switch (script_.fault) {
                case TransformFault::repeat_packet:
                    if (!last_packet_.empty()) packet = last_packet_;
                    break;
                case TransformFault::key_without_sps:
                    packet = rest;
                    break;
                case TransformFault::stalled:
                    if (world.stalled_packet.empty()) world.stalled_packet = packet;
                    packet = world.stalled_packet;
                    break;
                case TransformFault::delimiter_only:
                    packet = {0, 0, 0, 1, 9, 0xf0};
                    break;
                case TransformFault::short_packet:
                    packet = {0, 0, 0, 1};
                    break;
                case TransformFault::no_start_code: {
                    Bytes bare;
                    for (const Bytes& unit : nal_units(packet)) bare.insert(bare.end(), unit.begin(), unit.end());
                    packet = bare;
                    break;
                }
                default:
                    break;
            }
        }
        last_packet_ = packet;
        if (script_.length_prefixed && !(faulty && script_.fault == TransformFault::no_start_code)) {
            Bytes prefixed;
            for (const Bytes& unit : nal_units(packet)) {
                const auto n = static_cast<std::uint32_t>(unit.size());
                prefixed.insert(prefixed.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                                                 std::uint8_t(n)});
                prefixed.insert(prefixed.end(), unit.begin(), unit.end());
            }
            packet = prefixed;
        }
        return packet;
    }

    sim::SimTransform script_;
    H264OutputType output_;
    std::unique_ptr<RealEncoder> encoder_;
    std::uint32_t width_ = 0, height_ = 0;
    std::deque<std::uint32_t> events_;
    std::optional<Bytes> pending_;
    Bytes sequence_header_;
    Bytes last_packet_;
    Bytes last_good_;
    Bytes i420_;  // the picture handed to the encoder, kept from frame to frame
    std::uint32_t encoded_ = 0;
    std::uint32_t inputs_ = 0;
    sim::SimMemoryShare share_{sim::SimMemoryKind::encoder};
    bool failing_ = false;
};

class SimCandidate final : public H264TransformCandidate {
public:
    explicit SimCandidate(sim::SimTransform script) : script_(std::move(script)) {}
    std::string friendly_name() override { return script_.name; }
    base::Result<std::unique_ptr<H264Transform>> activate() override {
        if (script_.activation_gate) script_.activation_gate->pass();
        if (script_.refuse_activation) return base::Error("0x80004005 (unspecified error)");
        {
            std::lock_guard lock(sim::world_records);
            sim::encoder_world().activated.push_back(script_.name);
            sim::encoder_world().settings.clear();
        }
        return std::unique_ptr<H264Transform>(std::make_unique<SimH264Transform>(script_));
    }

private:
    sim::SimTransform script_;
};

}  // namespace

base::Result<void> start_media_foundation() {
    if (sim::encoder_world().media_foundation_fails) return base::Error("0x80010106 (cannot change thread mode)");
    return {};
}

base::Result<std::vector<std::unique_ptr<H264TransformCandidate>>> find_h264_encoders(EncoderSearch) {
    std::vector<std::unique_ptr<H264TransformCandidate>> found;
    for (const auto& script : sim::encoder_world().candidates) found.push_back(std::make_unique<SimCandidate>(script));
    if (found.empty() && sim::world()->graphics_encoder)
        found.push_back(std::make_unique<SimCandidate>(sim::SimTransform{.name = "Simulated Graphics H.264 Encoder"}));
    return found;
}

void yield_thread() { std::this_thread::yield(); }

}  // namespace quill::platform
