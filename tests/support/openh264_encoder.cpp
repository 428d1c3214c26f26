#include "support/openh264_encoder.hpp"

#include <dlfcn.h>
#include <wels/codec_api.h>

#include <cstring>
#include <string>

namespace quill::test {

using CreateEncoder = int (*)(ISVCEncoder**);
using DestroyEncoder = void (*)(ISVCEncoder*);

struct OpenH264Encoder::State {
    void* library = nullptr;
    DestroyEncoder destroy = nullptr;
    ISVCEncoder* encoder = nullptr;
    H264EncoderOptions options;
    std::vector<std::uint8_t> picture;  // I420
    long long frame = 0;

    ~State() {
        if (encoder) {
            encoder->Uninitialize();
            destroy(encoder);
        }
        if (library) dlclose(library);
    }

    // A gradient that drifts and a bright square that moves: every picture differs, as a live screen would.
    void draw() {
        const int w = options.width, h = options.height;
        std::uint8_t* y = picture.data();
        std::uint8_t* u = y + w * h;
        std::uint8_t* v = u + (w / 2) * (h / 2);
        const int shift = static_cast<int>(frame * 3);
        const int sx = static_cast<int>((frame * 7) % (w - 64)), sy = static_cast<int>((frame * 5) % (h - 64));
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const bool square = c >= sx && c < sx + 64 && r >= sy && r < sy + 64;
                y[r * w + c] = square ? 235 : static_cast<std::uint8_t>((c + r + shift) & 0xff);
            }
        for (int r = 0; r < h / 2; ++r)
            for (int c = 0; c < w / 2; ++c) {
                u[r * (w / 2) + c] = static_cast<std::uint8_t>(128 + ((c + shift) & 31));
                v[r * (w / 2) + c] = static_cast<std::uint8_t>(128 + ((r - shift) & 31));
            }
    }
};

OpenH264Encoder::OpenH264Encoder() : state_(std::make_unique<State>()) {}
OpenH264Encoder::~OpenH264Encoder() = default;

base::Result<std::unique_ptr<OpenH264Encoder>> OpenH264Encoder::open(H264EncoderOptions options) {
    std::unique_ptr<OpenH264Encoder> e(new OpenH264Encoder());
    State& s = *e->state_;
    s.options = options;
    s.library = dlopen("libopenh264.so.7", RTLD_NOW | RTLD_LOCAL);
    if (!s.library) return base::Error(std::string("OpenH264: ") + dlerror());
    auto create = reinterpret_cast<CreateEncoder>(dlsym(s.library, "WelsCreateSVCEncoder"));
    s.destroy = reinterpret_cast<DestroyEncoder>(dlsym(s.library, "WelsDestroySVCEncoder"));
    if (!create || !s.destroy) return base::Error("OpenH264: the encoder entry points are missing");
    if (create(&s.encoder) != 0 || !s.encoder) return base::Error("OpenH264: no encoder");

    SEncParamExt p;
    s.encoder->GetDefaultParams(&p);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = options.width;
    p.iPicHeight = options.height;
    p.iTargetBitrate = options.bitrate;
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = options.frame_rate;
    p.bEnableFrameSkip = false;
    p.uiIntraPeriod = 0;  // key frames only when asked for
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.iEntropyCodingModeFlag = 0;  // CAVLC: baseline
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.iMultipleThreadIdc = 1;
    auto& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = options.width;
    layer.iVideoHeight = options.height;
    layer.fFrameRate = options.frame_rate;
    layer.iSpatialBitrate = options.bitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (s.encoder->InitializeExt(&p) != 0) return base::Error("OpenH264: the encoder refused its parameters");
    int format = videoFormatI420;
    s.encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    s.picture.resize(static_cast<std::size_t>(options.width * options.height * 3 / 2));
    return e;
}

base::Result<EncodedFrame> OpenH264Encoder::encode_next(bool key) {
    State& s = *state_;
    s.draw();
    if (key) s.encoder->ForceIntraFrame(true);
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof(pic));
    const int w = s.options.width, h = s.options.height;
    pic.iPicWidth = w;
    pic.iPicHeight = h;
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = w;
    pic.iStride[1] = pic.iStride[2] = w / 2;
    pic.pData[0] = s.picture.data();
    pic.pData[1] = pic.pData[0] + w * h;
    pic.pData[2] = pic.pData[1] + (w / 2) * (h / 2);
    pic.uiTimeStamp = static_cast<long long>(static_cast<double>(s.frame) * 1000.0 / s.options.frame_rate);
    ++s.frame;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof(info));
    if (s.encoder->EncodeFrame(&pic, &info) != cmResultSuccess) return base::Error("OpenH264: encoding failed");
    EncodedFrame out;
    out.key = info.eFrameType == videoFrameTypeIDR;
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        std::size_t size = 0;
        for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
        out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    if (out.data.empty()) return base::Error("OpenH264: the encoder skipped a picture");
    return out;
}

}  // namespace quill::test
