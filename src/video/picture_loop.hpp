#pragma once
// The picture loop: one screen into a stream of H.264 access units. It chooses the screen, captures it by desktop
// duplication or by screen copying and switches between them, keeps the cursor current, watches for a duplication
// that stays silent while the screen changes, paces itself, scales, (re)builds its encoder, encodes and hands each
// access unit to its consumers. Main mode feeds every subscriber of the main picture and prints statistics;
// monitor mode feeds one viewer's second picture.
//
// The loop is one pass over a state record, with the clock and the sleep given, so that tests drive it pass by pass.

#include "base/async/clock.hpp"
#include "video/capture_sources.hpp"
#include "video/h264_encoder.hpp"
#include "video/main_picture.hpp"
#include "video/picture_pacing.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quill::video {

// Main-picture access units and their bytes written to a video track; the peer sessions raise them and they only
// grow. The statistics work with differences.
inline std::atomic<std::uint64_t> MAIN_FRAMES_SENT{0};
inline std::atomic<std::uint64_t> MAIN_BYTES_SENT{0};

// A test copy (both QUILLREST_TEST_PORT and QUILLREST_CONFIG_DIR present), read once: extra lines for the test
// viewer and a duplication watch check on every pass.
bool capture_test_lines();

// A new encoder being built on a thread of its own while the loop's current one still sends: a level step's new
// encoder takes several frames' time to set up (a hardware transform's activation, the encoder's buffers at the
// new size), and the viewer should not watch a still picture meanwhile.
struct EncoderBuild {
    PictureSize size{};
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;
    std::uint64_t generation = 0;  // ENCODER_GENERATION when it was asked for
    std::future<base::Result<std::unique_ptr<H264Encoder>>> made;
    // Joined when dropped: a build is never left running on its own.
    std::jthread thread;
};

// What StreamEncoder::ensure_ahead did.
enum class EncoderStep {
    kept,      // the encoder in use was built for these values
    built,     // a new encoder is in use from this picture on; the old one is gone
    building,  // a new encoder is being built; the old one encodes this picture at its own size
};

// A loop's encoder and what it was built for.
struct StreamEncoder {
    std::unique_ptr<H264Encoder> encoder;
    std::uint64_t generation = 0;  // ENCODER_GENERATION when it was built
    PictureSize size{};
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;
    // The size of the frames its size was worked out from: the encoder can only go on sending, scaled to its own
    // size, while the frames keep that size.
    PictureSize source{};
    // The encoder being built ahead, if any.
    std::optional<EncoderBuild> next;
    // The checks of a hardware encoder dropped after a failed picture, for the hardware encoder built next: a
    // rebuilt encoder that started afresh would pass its first pictures and clear the failures, so a broken one
    // would never fail three times in a row.
    std::optional<HardwareChecks> carried_checks;

    // Keeps the encoder when it was built for these values and the generation is unchanged; otherwise builds a
    // new one, which replaces the old one on success. True when a new one was built.
    base::Result<bool> ensure(const std::string& stream_name, PictureSize target, std::uint32_t target_fps,
                              std::uint32_t target_bitrate);
    // The same without waiting where it can: when only the size, rate or bitrate changed for frames of the same
    // size under the same switches, the new encoder is built on a thread of its own and the current one goes on
    // (`building`); the first call that finds it made puts it in use (`built`). Without an encoder that may go on,
    // it builds at once, as ensure does. A build that fails is reported once, and the next call tries again.
    // `frame` is the newest picture at `source_size`: a build ahead starts the new encoder with it, unseen.
    base::Result<EncoderStep> ensure_ahead(const std::string& stream_name, std::span<const std::uint8_t> frame,
                                           PictureSize source_size, PictureSize target, std::uint32_t target_fps,
                                           std::uint32_t target_bitrate);
    // Without an encoder or a build, starts building one for these values: a stream's first encoder is then made
    // while its first picture is captured. ensure_ahead puts it in use when it fits the first frame, and drops it
    // otherwise.
    void build_before_first_frame(const std::string& stream_name, PictureSize target, std::uint32_t target_fps,
                                  std::uint32_t target_bitrate);
    // Waits for an encoder being built ahead, if any, to be made (it is put in use by the next ensure_ahead).
    void wait_for_next() const;
    // The encoder and what it was built for, the old one dropped.
    void put_in_use(std::unique_ptr<H264Encoder> made, PictureSize source_size, PictureSize target,
                    std::uint32_t target_fps, std::uint32_t target_bitrate, std::uint64_t built_under);
    // Drops the encoder and its values, so the next ensure builds one.
    void drop();
    // The same after a failed picture, keeping a hardware encoder's checks for the next one.
    void drop_after_failure();
};


// A picture's bytes in 128 bits and their count, for telling whether two screen copies differ without keeping one.
struct PictureDigest {
    std::uint64_t low = 0, high = 0;
    std::size_t size = 0;
    bool operator==(const PictureDigest&) const = default;
};
PictureDigest picture_digest(std::span<const std::uint8_t> bytes);

// A screen copy as the digests of its bands, and its length in bytes.
struct CopyDigest {
    std::vector<PictureDigest> bands;
    std::size_t size = 0;
    bool operator==(const CopyDigest&) const = default;
};

// What the watch reads at a time: about a megabyte of rows, not the whole screen.
inline constexpr std::size_t WATCH_BAND_BYTES = std::size_t{1} << 20;

// Watching an open duplication with a screen copy now and then.
struct DuplicationWatch {
    // The last screen copy while the frame came from duplication, as its bands' digests: a whole copy (8 MB at
    // 1080p) is too much to keep for one comparison.
    std::optional<CopyDigest> reference;
    // The screen is copied and compared a band of rows at a time, so a check never holds a second whole screen;
    // a copy that differs is written into the frame band by band. The band's size is a field for the tests.
    ScreenPicture band;
    std::size_t band_bytes = WATCH_BAND_BYTES;
    Clock::time_point last_image{};
    Clock::time_point last_check{};
    Clock::time_point fast_until{};
    std::uint32_t same_count = 0;
    CopyProblems problems;
    bool from_copy = false;              // the frame buffer holds a screen copy
    bool duplication_delivered = false;  // an image arrived since the screen was opened
    bool nothing_logged = false;         // the fallback line was printed
};

// Main mode only.
struct LoopStatistics {
    Clock::time_point start{};
    std::chrono::nanoseconds copy_time{0};
    std::chrono::nanoseconds scale_time{0};
    std::chrono::nanoseconds encode_time{0};
    std::uint64_t frames_sent_at_start = 0;
    std::uint64_t bytes_sent_at_start = 0;
    std::uint64_t replaced_at_start = 0;
    std::uint64_t desktop_frames = 0;
    std::uint32_t captured = 0;
    std::uint32_t scaled = 0;
    std::uint32_t encoded = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
};

struct PictureLoopState {
    PictureThreadRecords records;
    bool main = false;
    base::async::Clock* clock = nullptr;  // outlives the loop
    bool test_lines = false;

    // Screen choice and capture.
    std::optional<Screen> screen;  // the current screen; its key finds it again
    std::optional<Clock::time_point> last_enumeration;
    std::unique_ptr<DesktopDuplication> duplication;
    bool copy_mode = false;
    Clock::time_point last_retry{};
    std::optional<Clock::time_point> last_still_copying_log;

    // The newest picture.
    std::vector<std::uint8_t> frame;
    std::uint32_t frame_width = 0;
    std::uint32_t frame_height = 0;
    bool pending = false;  // captured and not yet encoded
    // The buffer copy mode's screen copies are read into; a copy that becomes the newest picture trades buffers
    // with the frame. Copying into a kept buffer spares taking and giving back a whole screen's memory on every
    // pass; it goes back when duplication takes over.
    ScreenPicture copied;
    Clock::time_point last_picture{};

    DuplicationWatch watch;

    // Pacing, level and encoder.
    PacingState pacing;
    StreamEncoder encoder;
    std::vector<std::uint8_t> scaled;
    std::optional<Clock::time_point> first_key_time;   // 0.3 s after the start
    std::optional<Clock::time_point> second_key_time;  // 0.9 s after the start

    LoopStatistics stats;
};

// The state at the loop's start: a key frame asked for, no screen yet.
PictureLoopState start_picture_loop(PictureThreadRecords records, bool main, base::async::Clock& clock);

// One pass; false when the stop flag was found set (everything the loop holds may then be dropped).
bool picture_loop_pass(PictureLoopState& loop);

// Passes until the stop flag is set.
void picture_loop(PictureThreadRecords records, bool main, base::async::Clock& clock = base::async::steady_clock());

// The statistics line for d seconds, or nothing when nothing was captured, encoded or sent.
std::optional<std::string> statistics_line(const LoopStatistics& stats, double seconds, std::uint64_t frames_sent,
                                           std::uint64_t bytes_sent, std::uint64_t replaced);

// The processor use of the process since the previous sample, in percent (0 for the first sample).
std::uint32_t process_cpu_percent(Clock::time_point now);

}  // namespace quill::video
