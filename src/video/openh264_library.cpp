#include "video/openh264_library.hpp"

#include "video/video_switches.hpp"

#include "platform/dynamic_library.hpp"
#include "platform/environment.hpp"

#include "base/hash.hpp"
#include "base/openh264_frames.hpp"
#include "base/text.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>
#include <wels/codec_ver.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace quill::video {
namespace {

std::mutex rule_mutex;
std::optional<LibraryFileRule> rule_override;

std::mutex loaded_path_mutex;
std::optional<std::filesystem::path> loaded_path;

// Libraries opened by the loader, by path; each is resolved once and kept for the life of the process.
struct OpenedLibrary {
    std::unique_ptr<platform::DynamicLibrary> library;
    OpenH264Api api;
};
std::mutex opened_mutex;
std::map<std::filesystem::path, std::unique_ptr<OpenedLibrary>> opened_libraries;

}  // namespace

std::optional<std::filesystem::path> openh264_test_copy_folder() {
    const auto config = platform::env_var("QUILLREST_CONFIG_DIR");
    if (platform::env_var("QUILLREST_TEST_PORT") && config && !config->empty())
        return platform::path_from_utf8(*config);
    return std::nullopt;
}

std::optional<std::string> read_library_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

LibraryFileRule vendor_openh264_rule() {
    return {"openh264-2.6.0-win64.dll", "MZ", std::string(OPENH264_VENDOR_DLL_SHA256)};
}

std::optional<LibraryFileRule> test_copy_openh264_rule() {
    const auto folder = openh264_test_copy_folder();
    if (!folder) return std::nullopt;
    const auto text = read_library_file(*folder / OPENH264_TEST_DIGEST_FILE);
    if (!text) return std::nullopt;
    const std::string digest = base::ascii_lowered(base::ascii_trimmed(*text));
    if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
        return std::nullopt;
    return LibraryFileRule{vendor_openh264_rule().name, std::string(platform::library_file_magic()), digest};
}

LibraryFileRule openh264_file_rule() {
    {
        std::lock_guard lock(rule_mutex);
        if (rule_override) return *rule_override;
    }
    if (auto own = test_copy_openh264_rule()) return *own;
    return vendor_openh264_rule();
}

void set_openh264_file_rule(LibraryFileRule rule) {
    std::lock_guard lock(rule_mutex);
    rule_override = std::move(rule);
}

void clear_openh264_file_rule() {
    std::lock_guard lock(rule_mutex);
    rule_override.reset();
}

std::string openh264_unavailable_sentence(std::string_view reason) {
    return fmt::format(
        "OpenH264 could not be downloaded ({}). Software video is unavailable until this computer can reach Cisco.",
        reason);
}

base::Result<std::filesystem::path> openh264_dll_path() {
    std::optional<std::filesystem::path> folder = openh264_test_copy_folder();
    if (!folder) {
        const auto local = platform::env_var("LOCALAPPDATA");
        if (!local || local->empty()) return base::Error(std::string(OPENH264_NEEDS_APPDATA));
        folder = platform::path_from_utf8(*local);
    }
    if (!folder->is_absolute()) return base::Error(std::string(OPENH264_NEEDS_APPDATA));
    return base::ok(*folder / "Quillrest" / openh264_file_rule().name);
}

std::filesystem::path openh264_part_path(const std::filesystem::path& dll) {
    std::filesystem::path part = dll;
    part += ".part";
    return part;
}

base::Result<void> verify_openh264_digest(base::ByteView bytes) {
    const LibraryFileRule rule = openh264_file_rule();
    const auto magic = base::bytes_of(rule.magic);
    if (bytes.size() < 64 || !std::equal(magic.begin(), magic.end(), bytes.begin()))
        return base::Error(std::string(OPENH264_NOT_VENDOR_PROGRAM));
    if (base::sha256_hex(bytes) != rule.sha256) return base::Error(std::string(OPENH264_DIGEST_MISMATCH));
    return {};
}

base::Result<const OpenH264Api*> load_openh264(const std::filesystem::path& path) {
    if (!OPENH264_PINNED.load()) {
        if (!path.is_absolute()) return base::Error(std::string(OPENH264_NEEDS_APPDATA));
        auto pinned = platform::pin_library(path);
        if (!pinned) return base::Error(openh264_unavailable_sentence(pinned.error().message()));
        OPENH264_PINNED.store(true);
    }
    std::lock_guard lock(opened_mutex);
    if (auto it = opened_libraries.find(path); it != opened_libraries.end()) return &it->second->api;

    auto library = platform::load_library(path);
    if (!library) return base::Error(openh264_unavailable_sentence(library.error().message()));
    auto entry = std::make_unique<OpenedLibrary>();
    entry->library = std::move(*library);
    const platform::DynamicLibrary& lib = *entry->library;
    OpenH264Api& api = entry->api;
    api.create_encoder = reinterpret_cast<int (*)(ISVCEncoder**)>(lib.symbol("WelsCreateSVCEncoder"));
    api.destroy_encoder = reinterpret_cast<void (*)(ISVCEncoder*)>(lib.symbol("WelsDestroySVCEncoder"));
    api.decoder_capability = reinterpret_cast<int (*)(void*)>(lib.symbol("WelsGetDecoderCapability"));
    api.create_decoder = reinterpret_cast<long (*)(ISVCDecoder**)>(lib.symbol("WelsCreateDecoder"));
    api.destroy_decoder = reinterpret_cast<void (*)(ISVCDecoder*)>(lib.symbol("WelsDestroyDecoder"));
    void* version = lib.symbol("WelsGetCodecVersion");
    auto version_ex = reinterpret_cast<void (*)(OpenH264Version*)>(lib.symbol("WelsGetCodecVersionEx"));
    if (!api.create_encoder || !api.destroy_encoder || !api.decoder_capability || !api.create_decoder ||
        !api.destroy_decoder || !version || !version_ex)
        return base::Error(openh264_unavailable_sentence("the library lacks an OpenH264 function"));
    // Our structures are those of the headers we were built with; a library of another minor version writes
    // past them.
    OpenH264Version v{};
    version_ex(&v);
    if (v.uMajor != OPENH264_MAJOR || v.uMinor != OPENH264_MINOR)
        return base::Error(openh264_unavailable_sentence(fmt::format(
            "the library is version {}.{}, not {}.{}", v.uMajor, v.uMinor, OPENH264_MAJOR, OPENH264_MINOR)));
    const OpenH264Api* result = &entry->api;
    opened_libraries.emplace(path, std::move(entry));
    return result;
}

void forget_openh264_path() {
    std::lock_guard lock(loaded_path_mutex);
    loaded_path.reset();
}

base::Result<const OpenH264Api*> openh264_ready() {
    std::unique_lock file_lock(OPENH264_FILE_LOCK, std::try_to_lock);
    if (!file_lock.owns_lock()) return base::Error(std::string(OPENH264_NOT_READY));
    std::optional<std::filesystem::path> known;
    {
        std::lock_guard lock(loaded_path_mutex);
        known = loaded_path;
    }
    if (known) return load_openh264(*known);

    auto path = openh264_dll_path();
    if (!path) return path.error();
    const auto bytes = read_library_file(*path);
    if (!bytes) return base::Error(std::string(OPENH264_NOT_DOWNLOADED));
    if (auto checked = verify_openh264_digest(base::bytes_of(*bytes)); !checked) {
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
        OPENH264_UNAVAILABLE.store(true);
        return checked.error();
    }
    auto loaded = load_openh264(*path);
    if (!loaded) return loaded.error();
    std::lock_guard lock(loaded_path_mutex);
    loaded_path = *path;
    return *loaded;
}

base::Result<void> check_openh264_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height), shorter = std::min(width, height);
    if (longer > 3840 || shorter > 2160)
        return base::Error("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    return {};
}

OpenH264Encoder::OpenH264Encoder(const OpenH264Api* api, ISVCEncoder* encoder, std::uint32_t fps,
                                 std::uint32_t bitrate)
    : api_(api), encoder_(encoder), fps_(fps), bitrate_(bitrate) {}

OpenH264Encoder::~OpenH264Encoder() {
    // The library comes from another compiler: release it through its own functions, never a destructor.
    if (initialized_) encoder_->Uninitialize();
    api_->destroy_encoder(encoder_);
}

base::Result<void> OpenH264Encoder::configure(std::uint32_t width, std::uint32_t height) {
    if (auto fits = check_openh264_size(width, height); !fits) return fits;
    SEncParamExt p;
    std::memset(&p, 0, sizeof(p));
    encoder_->GetDefaultParams(&p);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = static_cast<int>(width);
    p.iPicHeight = static_cast<int>(height);
    p.iTargetBitrate = static_cast<int>(std::max<std::uint32_t>(bitrate_, 200000));
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(std::max<std::uint32_t>(fps_, 1));
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = p.iPicWidth;
    layer.iVideoHeight = p.iPicHeight;
    layer.fFrameRate = p.fMaxFrameRate;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = p.iTargetBitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    p.iComplexityMode = MEDIUM_COMPLEXITY;
    p.uiIntraPeriod = 0;
    p.eSpsPpsIdStrategy = SPS_LISTING_AND_PPS_INCREASING;
    p.bEnableFrameSkip = true;
    p.iMinQp = 0;
    p.iMaxQp = 51;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMultipleThreadIdc = 1;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = true;
    p.bEnableAdaptiveQuant = true;
    p.bEnableSceneChangeDetect = true;
    if (!initialized_) {
        int quiet_early = 0;  // also before the settings, whose adjustments the library would otherwise print
        encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet_early);
        if (encoder_->InitializeExt(&p) != 0) return base::Error("OpenH264 refused the encoder settings");
        initialized_ = true;
        int quiet = 0;
        encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
        int format = videoFormatI420;
        encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    } else {
        if (encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p) != 0)
            return base::Error("OpenH264 refused the new picture size");
        encoder_->ForceIntraFrame(true);
    }
    width_ = width;
    height_ = height;
    return {};
}

base::Result<Bytes> OpenH264Encoder::encode(const std::uint8_t* i420, std::uint32_t width, std::uint32_t height,
                                            bool force_key) {
    if (!initialized_ || width != width_ || height != height_) {
        if (auto configured = configure(width, height); !configured) return configured.error();
    }
    if (force_key) encoder_->ForceIntraFrame(true);
    SSourcePicture pic = base::i420_source_picture(i420, width, height, 0);
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof(info));
    if (encoder_->EncodeFrame(&pic, &info) != cmResultSuccess) return base::Error("OpenH264 could not encode the picture");
    return base::encoded_layers(info);
}

base::Result<std::unique_ptr<OpenH264Encoder>> open_openh264_encoder(std::uint32_t fps, std::uint32_t bitrate) {
    auto api = openh264_ready();
    if (!api) return api.error();
    ISVCEncoder* encoder = nullptr;
    if ((*api)->create_encoder(&encoder) != 0 || encoder == nullptr)
        return base::Error("OpenH264 could not make an encoder");
    return std::make_unique<OpenH264Encoder>(*api, encoder, fps, bitrate);
}

base::Result<std::unique_ptr<OpenH264Decoder>> OpenH264Decoder::open(const OpenH264Api* api) {
    ISVCDecoder* decoder = nullptr;
    if (api->create_decoder(&decoder) != 0 || decoder == nullptr)
        return base::Error("OpenH264 could not make a decoder");
    SDecodingParam param;
    std::memset(&param, 0, sizeof(param));
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (decoder->Initialize(&param) != 0) {
        api->destroy_decoder(decoder);
        return base::Error("OpenH264 refused the decoder settings");
    }
    return std::unique_ptr<OpenH264Decoder>(new OpenH264Decoder(api, decoder));
}

OpenH264Decoder::~OpenH264Decoder() {
    decoder_->Uninitialize();
    api_->destroy_decoder(decoder_);
}

base::Result<std::optional<DecodedPicture>> OpenH264Decoder::decode(base::ByteView access_unit) {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof(info));
    const DECODING_STATE state = decoder_->DecodeFrameNoDelay(access_unit.data(), static_cast<int>(access_unit.size()),
                                                             planes, &info);
    if (state != dsErrorFree) return base::Error(fmt::format("OpenH264 could not decode the picture ({})", int(state)));
    if (info.iBufferStatus != 1) return std::optional<DecodedPicture>{};
    DecodedPicture picture;
    picture.width = static_cast<std::uint32_t>(std::max(0, info.UsrData.sSystemBuffer.iWidth));
    picture.height = static_cast<std::uint32_t>(std::max(0, info.UsrData.sSystemBuffer.iHeight));
    picture.y = planes[0];
    picture.u = planes[1];
    picture.v = planes[2];
    picture.y_stride = static_cast<std::uint32_t>(std::max(0, info.UsrData.sSystemBuffer.iStride[0]));
    picture.uv_stride = static_cast<std::uint32_t>(std::max(0, info.UsrData.sSystemBuffer.iStride[1]));
    return std::optional<DecodedPicture>(picture);
}

}  // namespace quill::video
