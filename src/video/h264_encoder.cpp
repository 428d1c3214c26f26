#include "video/h264_encoder.hpp"

#include "platform/thread_name.hpp"

#include "video/picture_scaling.hpp"
#include "video/video_switches.hpp"
#include "video/yuv_convert.hpp"

#include "base/h264_nal.hpp"
#include "base/output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quill::video {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto STALL_AFTER = std::chrono::seconds(3);
constexpr auto STILL_AFTER = std::chrono::seconds(3);
constexpr auto FAILURE_WINDOW = std::chrono::seconds(10);
constexpr std::uint64_t OPENH264_RETRY_MS = 2000;

constexpr std::string_view REASON_GREEN = "the graphics encoder picture was green";
constexpr std::string_view REASON_STILL = "the graphics encoder picture stayed still";
constexpr std::string_view REASON_STALLED = "the graphics encoder stopped producing a new picture";
constexpr std::string_view REASON_UNUSABLE = "the graphics encoder picture was not usable";
constexpr std::string_view NOT_EVEN = "frame is not even YUV";

std::mutex check_failures_mutex;
std::vector<Clock::time_point> check_failures;

std::uint64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool even_size(std::uint32_t w, std::uint32_t h) { return w >= 2 && h >= 2 && w % 2 == 0 && h % 2 == 0; }

bool even_picture(std::size_t size, std::uint32_t w, std::uint32_t h) { return even_size(w, h) && size / 4 / w >= h; }

// The 8 x 8 grid's position along one side.
std::uint32_t grid_at(std::uint32_t length, std::uint32_t i) {
    return std::min(length - 1, (length * i + length / 2) >> 3);
}

bool green_sample(const Yuv& s) {
    return (s.y | s.u | s.v) < 16 || (s.v <= 119 && s.u <= 99 && s.y > 40);
}

struct GridVerdict {
    bool flat_green = false;
    bool top_green = false;
    std::array<std::uint8_t, 64> luma{};
};

template <class Sample>
GridVerdict judge_grid(std::uint32_t w, std::uint32_t h, Sample sample) {
    GridVerdict verdict;
    if (w < 2 || h < 2) return verdict;
    int green = 0, top_green = 0;
    std::uint8_t low = 255, high = 0;
    for (std::uint32_t r = 0; r < 8; ++r)
        for (std::uint32_t c = 0; c < 8; ++c) {
            const Yuv s = sample(grid_at(h, r), grid_at(w, c));
            verdict.luma[r * 8 + c] = s.y;
            low = std::min(low, s.y);
            high = std::max(high, s.y);
            if (green_sample(s)) {
                ++green;
                if (r < 3) ++top_green;
            }
        }
    verdict.flat_green = green * 10 >= 576 && high - low < 21;
    verdict.top_green = top_green * 10 >= 168;
    return verdict;
}

// The NV12 picture as the transform takes it: rows copied out to its input stride when that is wider than the
// picture, else the picture itself.
const Bytes& nv12_at_input_stride(MfEncoder& mf, const Bytes& nv12, std::uint32_t w, std::uint32_t h) {
    const std::uint32_t stride = mf.input_stride;
    if (stride <= w) return nv12;
    mf.padded.assign(std::size_t{stride} * h * 3 / 2, 0);
    for (std::uint32_t r = 0; r < h; ++r)
        std::copy_n(nv12.begin() + std::ptrdiff_t(std::size_t{r} * w), w,
                    mf.padded.begin() + std::ptrdiff_t(std::size_t{r} * stride));
    for (std::uint32_t r = 0; r < h / 2; ++r)
        std::copy_n(nv12.begin() + std::ptrdiff_t(std::size_t{w} * h + std::size_t{r} * w), w,
                    mf.padded.begin() + std::ptrdiff_t(std::size_t{stride} * h + std::size_t{r} * stride));
    return mf.padded;
}

void put_sequence_header_first(const Bytes& header, Bytes& packet) {
    Bytes front;
    if (starts_with_start_code(header)) {
        front = header;
    } else if (base::nal_unit_type(header[0]) == base::NAL_SEQUENCE_PARAMETERS) {
        front = {0, 0, 0, 1};
        front.insert(front.end(), header.begin(), header.end());
    } else {
        front = to_annex_b(header);
    }
    packet.insert(packet.begin(), front.begin(), front.end());
}

base::Result<Bytes> switch_to_openh264(H264Encoder& encoder, const std::uint8_t* bgra, std::size_t size,
                                       std::uint32_t width, std::uint32_t height, std::string_view reason,
                                       std::optional<Bytes> packet, base::Error error, Clock::time_point now) {
    std::size_t failures = 0;
    {
        std::lock_guard lock(check_failures_mutex);
        std::erase_if(check_failures, [&](Clock::time_point at) { return now - at >= FAILURE_WINDOW; });
        check_failures.push_back(now);
        failures = check_failures.size();
    }
    if (failures >= 3 && !OPENH264_MISSING_REPORTED.load()) {
        auto software = open_openh264_encoder(encoder.fps, encoder.bitrate);
        if (software) {
            encoder.hardware.reset();
            encoder.software = std::move(*software);
            encoder.name = "OpenH264";
            reset_encoder_counters();
            switch_software_video_on(reason);
            return encode_picture(encoder, bgra, size, width, height, true, false, now);
        }
        OPENH264_MISSING_REPORTED.store(true);
        if (!SOFTWARE_VIDEO.load()) set_video_notice(OPENH264_NOT_DOWNLOADED);
    }
    if (OPENH264_MISSING_REPORTED.load() && SOFTWARE_VIDEO.load() && packet) return std::move(*packet);
    return error;
}

// The decoded check: the check decoder is shown every packet from an IDR on (a stream of one reference and
// parameter sets only before key frames cannot be decoded from one packet in four), and on every fourth picture
// the decoded picture is compared with the source. True in `ran` when the comparison ran.
struct DecodedVerdict {
    bool ran = false;
    bool flat_green = false;
    bool top_green = false;
    bool still = false;
};

// Makes a check decoder and shows it its first key frame on a thread of its own.
void start_check_decoder(H264Encoder& encoder, const OpenH264Api* api, const Bytes& key_frame) {
    std::promise<CheckDecoderStart::Made> promise;
    encoder.decoder_start.emplace();
    encoder.decoder_start->made = promise.get_future();
    auto make = [api, key_frame, promise = std::move(promise)](const std::stop_token&) mutable {
        CheckDecoderStart::Made made;
        try {
            auto decoder = OpenH264Decoder::open(api);
            if (!decoder) {
                made.open_failed = true;
            } else if ((*decoder)->decode(key_frame)) {
                made.decoder = std::move(*decoder);
            }
        } catch (...) {
            made.decoder.reset();
        }
        promise.set_value(std::move(made));
    };
    encoder.decoder_start->thread = std::jthread(platform::named_thread("quill-check-dec", std::move(make)));
}

// Takes the check decoder back once it is made (or, with `wait`, when it is) and shows it the packets that came
// meanwhile; false while it is still being made. Its failures end as they would on this thread.
bool finish_check_decoder(H264Encoder& encoder, bool wait) {
    CheckDecoderStart& start = *encoder.decoder_start;
    if (!wait && start.made.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    CheckDecoderStart::Made made = start.made.get();
    const std::vector<Bytes> waiting = std::move(start.waiting);
    encoder.decoder_start.reset();
    if (made.open_failed) OPENH264_RETRY_AT.store(wall_clock_ms() + OPENH264_RETRY_MS);
    encoder.decoder = std::move(made.decoder);
    encoder.decoder_synced = encoder.decoder != nullptr;
    for (const Bytes& packet : waiting) {
        if (!encoder.decoder) break;
        if (!encoder.decoder->decode(packet)) {
            encoder.decoder.reset();
            encoder.decoder_synced = false;
        }
    }
    return true;
}

DecodedVerdict decoded_check(H264Encoder& encoder, const Bytes& packet, bool compare, std::uint64_t source_print,
                             Clock::time_point now) {
    DecodedVerdict verdict;
    const bool idr = has_idr_unit(packet);
    // A decoder still being made is waited for only by a picture that is compared.
    if (encoder.decoder_start && !finish_check_decoder(encoder, compare)) {
        encoder.decoder_start->waiting.push_back(packet);
        return verdict;
    }
    if (!encoder.decoder) {
        if (wall_clock_ms() < OPENH264_RETRY_AT.load()) return verdict;
        auto api = openh264_ready();
        if (!api) {
            OPENH264_RETRY_AT.store(wall_clock_ms() + OPENH264_RETRY_MS);
            return verdict;
        }
        if (idr && !compare) {
            start_check_decoder(encoder, *api, packet);
            return verdict;
        }
        auto decoder = OpenH264Decoder::open(*api);
        if (!decoder) {
            OPENH264_RETRY_AT.store(wall_clock_ms() + OPENH264_RETRY_MS);
            return verdict;
        }
        encoder.decoder = std::move(*decoder);
        encoder.decoder_synced = false;
    }
    // A new decoder waits for the next key frame.
    if (!encoder.decoder_synced && !idr) return verdict;
    encoder.decoder_synced = true;
    auto decoded = encoder.decoder->decode(packet);
    if (!decoded) {
        encoder.decoder.reset();
        encoder.decoder_synced = false;
        return verdict;
    }
    if (!*decoded || !compare) return verdict;
    const DecodedPicture& pic = **decoded;
    const GridVerdict grid = judge_grid(pic.width, pic.height, [&](std::uint32_t r, std::uint32_t c) {
        return Yuv{pic.y[std::size_t{r} * pic.y_stride + c], pic.u[std::size_t{r / 2} * pic.uv_stride + c / 2],
                   pic.v[std::size_t{r / 2} * pic.uv_stride + c / 2]};
    });
    verdict.ran = true;
    verdict.flat_green = grid.flat_green;
    verdict.top_green = grid.top_green;
    const std::uint64_t decoded_print = picture_fingerprint(grid.luma, encoder.checks.decoded_quantised);
    if (!encoder.checks.fingerprints_valid) {
        encoder.checks.source_fingerprint = source_print;
        encoder.checks.decoded_fingerprint = decoded_print;
        encoder.checks.fingerprints_valid = true;
    } else if (decoded_print != encoder.checks.decoded_fingerprint) {
        encoder.checks.source_fingerprint = source_print;
        encoder.checks.decoded_fingerprint = decoded_print;
        encoder.checks.still_since.reset();
    } else if (source_print == encoder.checks.source_fingerprint) {
        encoder.checks.still_since.reset();
    } else {
        if (!encoder.checks.still_since) encoder.checks.still_since = now;
        verdict.still = now - *encoder.checks.still_since >= STILL_AFTER;
    }
    return verdict;
}

base::Result<Bytes> encode_software(H264Encoder& encoder, const std::uint8_t* bgra, std::size_t size,
                                    std::uint32_t width, std::uint32_t height, bool force_key) {
    if (!even_picture(size, width, height)) return base::Error(std::string(NOT_EVEN));
    bgra_to_i420(bgra, width, height, encoder.nv12);
    return encoder.software->encode(encoder.nv12.data(), width, height, force_key);
}

// The frame scaled to the picture's size and converted as it is scaled.
base::Result<Bytes> encode_software_at_size(H264Encoder& encoder, std::span<const std::uint8_t> frame,
                                            std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t width,
                                            std::uint32_t height, bool force_key) {
    // The scaled picture always has its full size.
    if (!even_size(width, height)) return base::Error(std::string(NOT_EVEN));
    ScaledRows picture(frame, frame_width, frame_height, width, height);
    bgra_to_i420(picture, encoder.nv12);
    return encoder.software->encode(encoder.nv12.data(), width, height, force_key);
}

base::Result<Bytes> encode_hardware(H264Encoder& encoder, const std::uint8_t* bgra, std::size_t size,
                                    std::uint32_t width, std::uint32_t height, bool force_key, bool unchanged,
                                    Clock::time_point now) {
    MfEncoder& mf = *encoder.hardware;
    auto fail = [&](base::Error error) {
        return switch_to_openh264(encoder, bgra, size, width, height, REASON_UNUSABLE, std::nullopt,
                                  std::move(error), now);
    };
    if (!even_picture(size, width, height)) return fail(base::Error(std::string(NOT_EVEN)));
    bgra_to_nv12(bgra, width, height, encoder.nv12);
    // A transform without the setting encodes all the same.
    if (force_key && mf.codec_api) (void)mf.transform->set_codec_value(platform::CodecSetting::force_key_frame, {false, 1});

    if (mf.input_stride > mf.width) {
        const std::uint32_t w = mf.width, h = mf.height;
        if (w < 2 || h < 2 || w % 2 || h % 2 || encoder.nv12.size() < std::size_t{w} * h * 3 / 2)
            return fail(base::Error(std::string(NOT_EVEN)));
    }
    auto encoded = mf_encode_sample(mf, nv12_at_input_stride(mf, encoder.nv12, mf.width, mf.height));
    if (!encoded) return fail(encoded.error());
    Bytes packet = std::move(*encoded);

    if (Bytes header = mf_sequence_header(*mf.transform); !header.empty()) mf.sequence_header = std::move(header);
    auto types = split_nal_units(packet);
    auto holds = [&](std::uint8_t type) { return std::find(types.begin(), types.end(), type) != types.end(); };
    if (force_key && !mf.sequence_header.empty() && !holds(base::NAL_SEQUENCE_PARAMETERS)) {
        put_sequence_header_first(mf.sequence_header, packet);
        types = split_nal_units(packet);
    }

    if (has_idr_unit(packet)) {
        mf.last_idr_size = packet.size();
    } else if (!packet.empty()) {
        mf.last_delta_size = packet.size();
    }
    if (mf.last_idr_size && mf.last_delta_size && now - mf.last_size_log >= std::chrono::seconds(5)) {
        mf.last_size_log = now;
        base::err_line(fmt::format("Quillrest encoder {}: idr {} bytes, last delta {} bytes", mf.stream_name,
                                   mf.last_idr_size, mf.last_delta_size));
    }

    // 1. A new picture came out.
    bool stalled = false;
    if (has_slice_unit(packet) && (packet != encoder.checks.last_packet || unchanged)) {
        encoder.checks.last_packet = packet;
        encoder.checks.last_packet_at = now;
        encoder.checks.stall_logged = false;
    } else if (!encoder.checks.last_packet_at) {
        encoder.checks.last_packet_at = now;
    } else {
        stalled = now - *encoder.checks.last_packet_at >= STALL_AFTER;
        if (unchanged && stalled && !encoder.checks.stall_logged) {
            encoder.checks.stall_logged = true;
            base::err_line("Quillrest: the graphics encoder produced no picture while the desktop was still.");
        }
    }
    // 2, 3. The source's samples and fingerprint.
    const GridVerdict source = judge_grid(width, height, [&](std::uint32_t r, std::uint32_t c) {
        const std::uint8_t* px = bgra + (std::size_t{r} * width + c) * 4;
        return pixel_yuv(px[0], px[1], px[2]);
    });
    const std::uint64_t source_print = picture_fingerprint(source.luma, encoder.checks.source_quantised);
    // 4, 5. The decoded check.
    ++encoder.checks.frame_count;
    const bool compare = encoder.checks.frame_count % 4 == 0 && encoder.checks.frame_count != 0;
    const DecodedVerdict decoded = decoded_check(encoder, packet, compare, source_print, now);
    // 6, 7. The verdict.
    const bool green = decoded.ran && decoded.flat_green && !source.flat_green;
    const bool top_green = decoded.ran && decoded.top_green && !source.top_green;
    const bool failed = packet.size() <= 4 || stalled || !starts_with_start_code(packet) ||
                        (force_key && (!holds(base::NAL_IDR_SLICE) || !holds(base::NAL_SEQUENCE_PARAMETERS))) ||
                        decoded.still || green || top_green;
    if (decoded.ran) encoder.checks.comparison_failed = green || top_green || decoded.still;
    // A decoder still being made counts as one: its first comparison is yet to come.
    if (!encoder.decoder && !encoder.decoder_start) encoder.checks.comparison_failed = false;
    if (!failed) {
        // Only one picture in four is compared: the ones between do not clear the failures while the last
        // comparison failed, or a green or still picture could never be counted three times.
        if (!encoder.checks.comparison_failed) reset_encoder_counters();
        return packet;
    }
    std::string_view reason = REASON_UNUSABLE;
    if (green || top_green) {
        reason = REASON_GREEN;
    } else if (decoded.still) {
        reason = REASON_STILL;
    } else if (stalled) {
        reason = REASON_STALLED;
    }
    return switch_to_openh264(encoder, bgra, size, width, height, reason, packet, base::Error(std::string(reason)),
                              now);
}

}  // namespace

std::uint64_t picture_fingerprint(const std::array<std::uint8_t, 64>& samples, FingerprintState& state) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < 64; ++i) {
        const int s = samples[i];
        std::uint8_t q = static_cast<std::uint8_t>(s >> 3);
        if (state.valid) {
            const int p = state.values[i];
            const int low = p == 0 ? 0 : 8 * p - 2;
            if (s >= low && s <= 8 * p + 9) q = static_cast<std::uint8_t>(p);
        }
        state.values[i] = q;
        hash ^= q;
        hash *= 0x100000001b3ull;
    }
    state.valid = true;
    return hash;
}

void reset_encoder_counters() {
    std::lock_guard lock(check_failures_mutex);
    check_failures.clear();
}

base::Result<std::unique_ptr<H264Encoder>> create_openh264_encoder(std::uint32_t fps, std::uint32_t bitrate,
                                                                   std::string_view reason) {
    auto software = open_openh264_encoder(fps, bitrate);
    if (!software) return software.error();
    base::out_line(fmt::format("H.264 encoder: OpenH264 ({})", reason));
    auto encoder = std::make_unique<H264Encoder>();
    encoder->name = "OpenH264";
    encoder->software = std::move(*software);
    encoder->fps = fps;
    encoder->bitrate = bitrate;
    return encoder;
}

base::Result<std::unique_ptr<H264Encoder>> create_h264_encoder(const std::string& stream_name, std::uint32_t width,
                                                               std::uint32_t height, std::uint32_t fps,
                                                               std::uint32_t bitrate) {
    if (SOFTWARE_VIDEO.load()) {
        auto software = create_openh264_encoder(fps, bitrate, "software video is on");
        if (software) return software;
    }
    auto hardware = open_mf_encoder(stream_name, width, height, fps, bitrate);
    if (!hardware) {
        base::err_line("Quill hardware encoder unavailable: " + hardware.error().message());
        return create_openh264_encoder(fps, bitrate, "no hardware encoder available");
    }
    base::out_line("H.264 encoder: " + (*hardware)->name);
    auto encoder = std::make_unique<H264Encoder>();
    encoder->name = (*hardware)->name;
    encoder->hardware = std::move(*hardware);
    encoder->fps = fps;
    encoder->bitrate = bitrate;
    return encoder;
}

namespace {

// NV12's interleaved chroma rows into I420's two planes, in the buffer itself (only the chroma passes through a
// buffer of its own).
void nv12_into_i420_in_place(Bytes& picture, std::uint32_t width, std::uint32_t height) {
    const std::size_t luma = std::size_t{width} * height;
    const std::size_t quarter = luma / 4;
    const Bytes chroma(picture.begin() + std::ptrdiff_t(luma), picture.begin() + std::ptrdiff_t(luma + 2 * quarter));
    for (std::size_t i = 0; i < quarter; ++i) {
        picture[luma + i] = chroma[2 * i];
        picture[luma + quarter + i] = chroma[2 * i + 1];
    }
}

base::Result<void> warm_up_software(H264Encoder& encoder, std::uint32_t width, std::uint32_t height) {
    auto packet = encoder.software->encode(encoder.nv12.data(), width, height, true);
    if (!packet) return packet.error();
    return {};
}

// The hardware encoder shown encoder.nv12 at its size, and its check decoder the packet.
base::Result<void> warm_up_hardware(H264Encoder& encoder, std::uint32_t width, std::uint32_t height) {
    MfEncoder& mf = *encoder.hardware;
    auto packet = mf_encode_sample(mf, nv12_at_input_stride(mf, encoder.nv12, width, height));
    if (!packet) return packet.error();
    if (Bytes header = mf_sequence_header(*mf.transform); !header.empty()) mf.sequence_header = std::move(header);
    if (!has_idr_unit(*packet)) return {};
    const auto types = split_nal_units(*packet);
    if (std::find(types.begin(), types.end(), base::NAL_SEQUENCE_PARAMETERS) == types.end() &&
        !mf.sequence_header.empty()) {
        put_sequence_header_first(mf.sequence_header, *packet);
    }
    // Without OpenH264 at hand the check decoder is made later, as for any encoder.
    auto api = openh264_ready();
    if (!api) return {};
    auto decoder = OpenH264Decoder::open(*api);
    if (!decoder || !(*decoder)->decode(*packet)) return {};
    encoder.decoder = std::move(*decoder);
    encoder.decoder_synced = true;
    return {};
}

}  // namespace

Bytes warm_up_picture(const std::uint8_t* bgra, std::size_t size, std::uint32_t width, std::uint32_t height) {
    Bytes nv12;
    if (even_picture(size, width, height)) bgra_to_nv12(bgra, width, height, nv12);
    return nv12;
}

base::Result<void> warm_up_encoder(H264Encoder& encoder, Bytes nv12, std::uint32_t width, std::uint32_t height) {
    if (!even_size(width, height) || nv12.size() != std::size_t{width} * height * 3 / 2)
        return base::Error(std::string(NOT_EVEN));
    if (!encoder.software && !encoder.hardware) return {};
    encoder.nv12 = std::move(nv12);
    if (encoder.software) {
        nv12_into_i420_in_place(encoder.nv12, width, height);
        return warm_up_software(encoder, width, height);
    }
    return warm_up_hardware(encoder, width, height);
}

base::Result<Bytes> encode_picture(H264Encoder& encoder, const std::uint8_t* bgra, std::size_t size,
                                   std::uint32_t width, std::uint32_t height, bool force_key, bool unchanged,
                                   Clock::time_point now) {
    if (encoder.software) return encode_software(encoder, bgra, size, width, height, force_key);
    return encode_hardware(encoder, bgra, size, width, height, force_key, unchanged, now);
}

base::Result<Bytes> encode_picture_at_size(H264Encoder& encoder, std::span<const std::uint8_t> frame,
                                           std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t width,
                                           std::uint32_t height, std::vector<std::uint8_t>& scaled, bool force_key,
                                           bool unchanged, Clock::time_point now) {
    if (encoder.software) {
        if (scaled.capacity() > 0) std::vector<std::uint8_t>().swap(scaled);
        return encode_software_at_size(encoder, frame, frame_width, frame_height, width, height, force_key);
    }
    const std::span<const std::uint8_t> picture = picture_at_size(frame, frame_width, frame_height, width, height, scaled);
    // At the frame's own size the encoder reads the frame itself.
    if (picture.data() != scaled.data() && scaled.capacity() > 0) std::vector<std::uint8_t>().swap(scaled);
    return encode_hardware(encoder, picture.data(), picture.size(), width, height, force_key, unchanged, now);
}

}  // namespace quill::video
