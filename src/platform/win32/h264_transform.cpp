#include "platform/h264_transform.hpp"

#include "platform/win32/wide.hpp"

#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <objbase.h>

#include <fmt/format.h>

#include <cstring>

namespace quill::platform {
namespace {

std::string code_and_text(HRESULT hr) {
    std::string text = win32::error_text(static_cast<DWORD>(hr));
    return fmt::format("0x{:08X} ({})", static_cast<std::uint32_t>(hr), text);
}

base::Error failure(HRESULT hr) { return base::Error(code_and_text(hr)); }

// A COM reference released when it goes.
template <class T>
class Com {
public:
    Com() = default;
    explicit Com(T* p) : p_(p) {}
    ~Com() { reset(); }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    Com(Com&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Com& operator=(Com&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T** put() {
        reset();
        return &p_;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

const GUID& codec_guid(CodecSetting setting) {
    static const GUID scenario = {STATIC_CODECAPI_AVScenarioInfo};
    static const GUID low_latency = {STATIC_CODECAPI_AVLowLatencyMode};
    static const GUID common_low_latency = {STATIC_CODECAPI_AVEncCommonLowLatency};
    static const GUID real_time = {STATIC_CODECAPI_AVEncCommonRealTime};
    static const GUID quality = {STATIC_CODECAPI_AVEncCommonQualityVsSpeed};
    static const GUID buffer = {STATIC_CODECAPI_AVEncCommonBufferSize};
    static const GUID rate_control = {STATIC_CODECAPI_AVEncCommonRateControlMode};
    static const GUID mean = {STATIC_CODECAPI_AVEncCommonMeanBitRate};
    static const GUID max = {STATIC_CODECAPI_AVEncCommonMaxBitRate};
    static const GUID gop = {STATIC_CODECAPI_AVEncMPVGOPSize};
    static const GUID b_pictures = {STATIC_CODECAPI_AVEncMPVDefaultBPictureCount};
    static const GUID references = {STATIC_CODECAPI_AVEncVideoMaxNumRefFrame};
    static const GUID force_key = {STATIC_CODECAPI_AVEncVideoForceKeyFrame};
    switch (setting) {
        case CodecSetting::scenario_info: return scenario;
        case CodecSetting::low_latency_mode: return low_latency;
        case CodecSetting::common_low_latency: return common_low_latency;
        case CodecSetting::common_real_time: return real_time;
        case CodecSetting::quality_vs_speed: return quality;
        case CodecSetting::buffer_size: return buffer;
        case CodecSetting::rate_control_mode: return rate_control;
        case CodecSetting::mean_bit_rate: return mean;
        case CodecSetting::max_bit_rate: return max;
        case CodecSetting::gop_size: return gop;
        case CodecSetting::b_picture_count: return b_pictures;
        case CodecSetting::max_ref_frames: return references;
        case CodecSetting::force_key_frame: return force_key;
    }
    return force_key;
}

std::uint64_t pair(std::uint32_t high, std::uint32_t low) { return (std::uint64_t{high} << 32) | low; }

class WindowsTransform final : public H264Transform {
public:
    explicit WindowsTransform(Com<IMFTransform> transform) : transform_(std::move(transform)) {
        IMFAttributes* attributes = nullptr;
        if (SUCCEEDED(transform_->GetAttributes(&attributes))) attributes_ = Com<IMFAttributes>(attributes);
        ICodecAPI* codec = nullptr;
        if (SUCCEEDED(transform_->QueryInterface(IID_ICodecAPI, reinterpret_cast<void**>(&codec))))
            codec_ = Com<ICodecAPI>(codec);
    }

    std::optional<std::uint32_t> async_attribute() override {
        if (!attributes_) return std::nullopt;
        UINT32 value = 0;
        if (FAILED(attributes_->GetUINT32(MF_TRANSFORM_ASYNC, &value))) return 0u;
        return value;
    }
    base::Result<void> unlock_async() override {
        if (!attributes_) return base::Error("the transform has no attributes");
        const HRESULT hr = attributes_->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
        if (FAILED(hr)) return failure(hr);
        return {};
    }
    base::Result<void> set_low_latency() override {
        if (!attributes_) return base::Error("the transform has no attributes");
        const HRESULT hr = attributes_->SetUINT32(MF_LOW_LATENCY, 1);
        if (FAILED(hr)) return failure(hr);
        return {};
    }
    bool has_codec_api() override { return static_cast<bool>(codec_); }
    base::Result<void> set_codec_value(CodecSetting setting, CodecValue value) override {
        if (!codec_) return base::Error("the transform has no codec settings");
        VARIANT v;
        VariantInit(&v);
        if (value.is_bool) {
            v.vt = VT_BOOL;
            v.boolVal = value.value ? VARIANT_TRUE : VARIANT_FALSE;
        } else {
            v.vt = VT_UI4;
            v.ulVal = value.value;
        }
        const HRESULT hr = codec_->SetValue(&codec_guid(setting), &v);
        if (FAILED(hr)) return failure(hr);
        return {};
    }
    base::Result<void> set_output_type(const H264OutputType& type) override {
        Com<IMFMediaType> media;
        HRESULT hr = MFCreateMediaType(media.put());
        if (SUCCEEDED(hr)) hr = media->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        if (SUCCEEDED(hr)) hr = media->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
        if (SUCCEEDED(hr)) hr = media->SetUINT32(MF_MT_AVG_BITRATE, type.avg_bitrate);
        if (SUCCEEDED(hr)) hr = media->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
        if (SUCCEEDED(hr)) hr = media->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_Base);
        if (SUCCEEDED(hr)) hr = media->SetUINT64(MF_MT_FRAME_SIZE, pair(type.width, type.height));
        if (SUCCEEDED(hr)) hr = media->SetUINT64(MF_MT_FRAME_RATE, pair(type.fps, 1));
        if (SUCCEEDED(hr)) hr = media->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, pair(1, 1));
        if (SUCCEEDED(hr)) hr = transform_->SetOutputType(0, media.get(), 0);
        if (FAILED(hr)) return failure(hr);
        return {};
    }
    base::Result<void> set_input_type(const Nv12InputType& type) override {
        Com<IMFMediaType> media;
        HRESULT hr = MFCreateMediaType(media.put());
        if (SUCCEEDED(hr)) hr = media->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        if (SUCCEEDED(hr)) hr = media->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
        if (SUCCEEDED(hr)) hr = media->SetUINT32(MF_MT_DEFAULT_STRIDE, type.default_stride);
        if (SUCCEEDED(hr)) hr = media->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
        if (SUCCEEDED(hr)) hr = media->SetUINT64(MF_MT_FRAME_SIZE, pair(type.width, type.height));
        if (SUCCEEDED(hr)) hr = media->SetUINT64(MF_MT_FRAME_RATE, pair(type.fps, 1));
        if (SUCCEEDED(hr)) hr = media->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, pair(1, 1));
        if (SUCCEEDED(hr)) hr = transform_->SetInputType(0, media.get(), 0);
        if (FAILED(hr)) return failure(hr);
        return {};
    }
    base::Result<void> begin_streaming() override {
        HRESULT hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
        if (SUCCEEDED(hr)) hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
        if (FAILED(hr)) return failure(hr);
        return {};
    }
    base::Result<void> open_events() override {
        IMFMediaEventGenerator* events = nullptr;
        const HRESULT hr = transform_->QueryInterface(IID_IMFMediaEventGenerator, reinterpret_cast<void**>(&events));
        if (FAILED(hr)) return failure(hr);
        events_ = Com<IMFMediaEventGenerator>(events);
        return {};
    }
    base::Result<std::int32_t> input_stride() override {
        Com<IMFMediaType> media;
        HRESULT hr = transform_->GetInputCurrentType(0, media.put());
        UINT32 stride = 0;
        if (SUCCEEDED(hr)) hr = media->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride);
        if (FAILED(hr)) return failure(hr);
        return static_cast<std::int32_t>(stride);
    }
    base::Result<OutputStreamInfo> output_stream_info() override {
        MFT_OUTPUT_STREAM_INFO info{};
        const HRESULT hr = transform_->GetOutputStreamInfo(0, &info);
        if (FAILED(hr)) return failure(hr);
        return OutputStreamInfo{info.cbSize, (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0};
    }
    base::Result<std::vector<std::uint8_t>> sequence_header() override {
        Com<IMFMediaType> media;
        HRESULT hr = transform_->GetOutputCurrentType(0, media.put());
        UINT32 size = 0;
        if (SUCCEEDED(hr)) hr = media->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size);
        if (FAILED(hr)) return failure(hr);
        std::vector<std::uint8_t> blob(size);
        if (size > 0) {
            hr = media->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob.data(), size, &size);
            if (FAILED(hr)) return failure(hr);
            blob.resize(size);
        }
        return blob;
    }
    base::Result<void> process_input(const std::vector<std::uint8_t>& picture, std::int64_t time,
                                     std::int64_t duration) override {
        Com<IMFSample> sample;
        Com<IMFMediaBuffer> buffer;
        HRESULT hr = MFCreateSample(sample.put());
        if (SUCCEEDED(hr)) hr = MFCreateMemoryBuffer(static_cast<DWORD>(picture.size()), buffer.put());
        BYTE* data = nullptr;
        if (SUCCEEDED(hr)) hr = buffer->Lock(&data, nullptr, nullptr);
        if (SUCCEEDED(hr)) {
            std::memcpy(data, picture.data(), picture.size());
            hr = buffer->Unlock();
        }
        if (SUCCEEDED(hr)) hr = buffer->SetCurrentLength(static_cast<DWORD>(picture.size()));
        if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer.get());
        if (SUCCEEDED(hr)) hr = sample->SetSampleTime(time);
        if (SUCCEEDED(hr)) hr = sample->SetSampleDuration(duration);
        if (SUCCEEDED(hr)) hr = transform_->ProcessInput(0, sample.get(), 0);
        if (FAILED(hr)) return failure(hr);
        return {};
    }
    base::Result<TransformOutput> process_output(std::optional<std::uint32_t> buffer_size) override {
        Com<IMFSample> given;
        if (buffer_size) {
            Com<IMFMediaBuffer> buffer;
            HRESULT hr = MFCreateSample(given.put());
            if (SUCCEEDED(hr)) hr = MFCreateMemoryBuffer(*buffer_size, buffer.put());
            if (SUCCEEDED(hr)) hr = given->AddBuffer(buffer.get());
            if (FAILED(hr)) return failure(hr);
        }
        MFT_OUTPUT_DATA_BUFFER output{};
        output.dwStreamID = 0;
        output.pSample = given.get();
        DWORD status = 0;
        const HRESULT hr = transform_->ProcessOutput(0, 1, &output, &status);
        if (output.pEvents) output.pEvents->Release();
        // A transform that provides its samples hands one back that is ours to release.
        Com<IMFSample> returned;
        if (!buffer_size && output.pSample) returned = Com<IMFSample>(output.pSample);
        if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return TransformOutput{NeedMoreInput{}};
        if (FAILED(hr)) return failure(hr);
        IMFSample* sample = buffer_size ? given.get() : returned.get();
        if (!sample) return TransformOutput{std::vector<std::uint8_t>{}};
        Com<IMFMediaBuffer> contiguous;
        HRESULT step = sample->ConvertToContiguousBuffer(contiguous.put());
        BYTE* data = nullptr;
        DWORD length = 0;
        if (SUCCEEDED(step)) step = contiguous->Lock(&data, nullptr, &length);
        if (FAILED(step)) return failure(step);
        std::vector<std::uint8_t> bytes(data, data + length);
        contiguous->Unlock();
        return TransformOutput{std::move(bytes)};
    }
    base::Result<std::optional<std::uint32_t>> next_event() override {
        if (!events_) return base::Error("the transform has no events");
        Com<IMFMediaEvent> event;
        const HRESULT hr = events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put());
        if (hr == MF_E_NO_EVENTS_AVAILABLE) return std::optional<std::uint32_t>{};
        if (FAILED(hr)) return failure(hr);
        MediaEventType type = 0;
        const HRESULT got = event->GetType(&type);
        if (FAILED(got)) return failure(got);
        return std::optional<std::uint32_t>(static_cast<std::uint32_t>(type));
    }

private:
    Com<IMFTransform> transform_;
    Com<IMFAttributes> attributes_;
    Com<ICodecAPI> codec_;
    Com<IMFMediaEventGenerator> events_;
};

class WindowsCandidate final : public H264TransformCandidate {
public:
    explicit WindowsCandidate(IMFActivate* activate) : activate_(activate) {}
    std::string friendly_name() override {
        LPWSTR name = nullptr;
        UINT32 length = 0;
        if (FAILED(activate_->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &name, &length))) return {};
        std::string text = win32::from_wide_lossy(std::wstring_view(name, length));
        CoTaskMemFree(name);
        return text;
    }
    base::Result<std::unique_ptr<H264Transform>> activate() override {
        IMFTransform* transform = nullptr;
        const HRESULT hr = activate_->ActivateObject(IID_IMFTransform, reinterpret_cast<void**>(&transform));
        if (FAILED(hr)) return failure(hr);
        return std::unique_ptr<H264Transform>(std::make_unique<WindowsTransform>(Com<IMFTransform>(transform)));
    }

private:
    Com<IMFActivate> activate_;
};

}  // namespace

base::Result<void> start_media_foundation() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return failure(hr);
    hr = MFStartup(MF_VERSION, MFSTARTUP_LITE);
    if (FAILED(hr)) return failure(hr);
    return {};
}

base::Result<std::vector<std::unique_ptr<H264TransformCandidate>>> find_h264_encoders(EncoderSearch search) {
    const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
    const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
    UINT32 flags = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER;
    if (search == EncoderSearch::local_hardware_nv12) flags |= MFT_ENUM_FLAG_LOCALMFT;
    if (search == EncoderSearch::any_nv12) flags |= MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_LOCALMFT;
    const MFT_REGISTER_TYPE_INFO* input_type = search == EncoderSearch::hardware_any ? nullptr : &input;
    IMFActivate** activates = nullptr;
    UINT32 count = 0;
    const HRESULT hr = MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, input_type, &output, &activates, &count);
    if (FAILED(hr)) return failure(hr);
    std::vector<std::unique_ptr<H264TransformCandidate>> found;
    for (UINT32 i = 0; i < count; ++i)
        if (activates[i]) found.push_back(std::make_unique<WindowsCandidate>(activates[i]));
    CoTaskMemFree(activates);
    return found;
}

void yield_thread() { SwitchToThread(); }

}  // namespace quill::platform
