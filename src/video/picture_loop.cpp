#include "video/picture_loop.hpp"

#include "base/named_lock.hpp"
#include "base/output.hpp"
#include "platform/environment.hpp"
#include "platform/process_times.hpp"
#include "platform/thread_name.hpp"
#include "video/annex_b.hpp"
#include "video/link_rate_hold.hpp"
#include "video/picture_level.hpp"
#include "video/picture_scaling.hpp"
#include "video/video_switches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <thread>

namespace quill::video {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr auto RECENT_INPUT = 160ms;

double ms_of(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

state::AreaRect rect_of(const Screen& s) { return state::AreaRect{s.x, s.y, s.width, s.height}; }

// Whole milliseconds from `now` until `then`, 0 once it passed.
std::int64_t ms_until(Clock::time_point now, Clock::time_point then) {
    return then > now ? duration_cast<milliseconds>(then - now).count() : 0;
}

// The process-wide count of screen changes the watch found, for the test viewer's line.
struct ChangeRate {
    std::uint64_t count = 0;
    std::optional<Clock::time_point> reported;
};
base::NamedLock<ChangeRate> CHANGE_RATE{"screen change rate", {}};

void count_screen_change(Clock::time_point now) {
    auto locked = CHANGE_RATE.lock();
    if (!locked) return;
    ChangeRate& rate = **locked;
    if (!rate.reported) {
        rate.reported = now;
        return;
    }
    const auto since = now - *rate.reported;
    if (since >= 1s) {
        const float seconds = std::max(std::chrono::duration<float>(since).count(), 0.001f);
        base::err_line(fmt::format("Quillrest test viewer: screen changed {:.0f} times a second",
                                   static_cast<float>(rate.count + 1) / seconds));
        rate.count = 0;
        rate.reported = now;
    } else {
        ++rate.count;
    }
}

struct CpuSample {
    std::optional<std::uint64_t> cpu_ms;
    std::optional<Clock::time_point> at;
};
base::NamedLock<CpuSample> CPU_SAMPLE{"processor sample", {}};

void drop_reference(DuplicationWatch& watch) { watch.reference.reset(); }

void reset_watch(DuplicationWatch& watch, Clock::time_point now) {
    watch.last_image = now;
    watch.last_check = now;  // the first check waits its interval from the opening
    drop_reference(watch);
    watch.from_copy = false;
    watch.duplication_delivered = false;
    watch.same_count = 0;
    watch.problems.problem_logged = false;
}

// Duplication (again) for the screen: the watch starts afresh, and copy mode's buffer goes, since only the watch
// copies now and it reads bands of its own.
void start_watching(PictureLoopState& loop, Clock::time_point now) {
    reset_watch(loop.watch, now);
    loop.copied.height = loop.copied.width = 0;
    std::vector<std::uint8_t>().swap(loop.copied.pixels);
}

void enter_copy_mode(PictureLoopState& loop, const Screen& screen, Clock::time_point now) {
    loop.last_retry = now;
    loop.copy_mode = true;
    base::err_line(fmt::format("Quillrest: copying {} with the desktop picture", screen.label));
}

// A screen not shown until now: the capture area follows it, and duplication is opened unless only copying works.
void take_new_screen(PictureLoopState& loop, const Screen& screen, Clock::time_point now) {
    loop.duplication.reset();
    loop.screen = screen;
    loop.frame.clear();
    loop.frame_width = loop.frame_height = 0;
    loop.records.force_key_frame->store(true);
    state::set_input_area(*loop.records.capture_area, rect_of(screen));
    loop.copy_mode = false;
    if (screen.gdi_only) {
        enter_copy_mode(loop, screen, now);
        return;
    }
    auto opened = open_desktop_duplication(screen);
    if (opened) {
        if (loop.test_lines) {
            base::err_line(fmt::format("Quillrest test viewer: capturing {}x{} at {},{}", screen.width, screen.height,
                                       screen.x, screen.y));
        }
        loop.duplication = std::move(*opened);
        start_watching(loop, now);
        return;
    }
    base::err_line(fmt::format("Quill screen {}: {}", screen.label, opened.error().message()));
    enter_copy_mode(loop, screen, now);
}

// Screen choice; true when the pass goes on to capture.
bool choose_screen(PictureLoopState& loop, Clock::time_point now) {
    ScreenState& state = *loop.records.screen_state;
    const std::int32_t selected = state.selected.load();
    const bool next = selected < 0 && state.next_screen.exchange(false);
    const bool enumerate = next || !loop.last_enumeration || now - *loop.last_enumeration >= 1s ||
                           (!loop.duplication && !loop.copy_mode);
    if (!enumerate) return true;
    const std::vector<Screen> screens = enumerate_screens();
    loop.last_enumeration = now;

    std::optional<std::size_t> index;
    if (selected >= 0) {
        if (static_cast<std::size_t>(selected) < screens.size()) index = static_cast<std::size_t>(selected);
    } else if (!screens.empty()) {
        std::optional<std::size_t> found;
        for (std::size_t i = 0; loop.screen && i < screens.size(); ++i) {
            if (screens[i].key == loop.screen->key) {
                found = i;
                break;
            }
        }
        if (next) {
            index = (found ? *found + 1 : 1) % screens.size();
        } else {
            index = found.value_or(0);
        }
    }

    if (!index) {
        loop.duplication.reset();
        publish_screen_state(state, "Screens are off", 0, 0, true);
        loop.copy_mode = false;
    } else {
        const Screen& entry = screens[*index];
        const bool same = loop.screen && loop.screen->key == entry.key;
        if (same && loop.duplication) {
            // Nothing changes.
        } else if (same && loop.copy_mode) {
            if (!entry.gdi_only && now - loop.last_retry >= 1s) {
                loop.last_retry = now;
                auto opened = open_desktop_duplication(entry);
                if (opened) {
                    loop.duplication = std::move(*opened);
                    start_watching(loop, now);
                    loop.records.force_key_frame->store(true);
                    loop.copy_mode = false;
                    base::err_line(fmt::format("Quillrest: graphics capture is back for {}", entry.label));
                } else if (!loop.last_still_copying_log || now - *loop.last_still_copying_log >= 10s) {
                    loop.last_still_copying_log = now;
                    base::err_line(
                        fmt::format("Quill screen {}: still copying, {}", entry.label, opened.error().message()));
                }
            }
        } else {
            take_new_screen(loop, entry, now);
        }
        publish_screen_state(state, entry.label, static_cast<std::uint32_t>(*index),
                             static_cast<std::uint32_t>(screens.size()), false);
    }
    if (!loop.duplication && !loop.copy_mode) {
        loop.clock->sleep_for(100ms);
        return false;
    }
    return true;
}

// The screen copy becomes the newest picture; the frame's old buffer is kept for the next copy.
void take_copy_as_frame(PictureLoopState& loop) {
    loop.frame.swap(loop.copied.pixels);
    loop.frame_width = loop.copied.width;
    loop.frame_height = loop.copied.height;
}

void note_new_picture(PictureLoopState& loop, Clock::time_point now) {
    loop.last_picture = now;
    loop.pending = true;
}

// Capture; true when the pass goes on.
bool capture(PictureLoopState& loop, Clock::time_point now) {
    const bool recent = loop.records.last_input_stamp->is_recent(now, RECENT_INPUT);
    std::int64_t timeout = 0;
    if (loop.pending) {
        timeout = std::min<std::int64_t>(recent ? 2 : 8, ms_until(now, loop.pacing.last_encode_pass_start + 8ms));
    } else {
        timeout = recent ? 2 : std::clamp<std::int64_t>(ms_until(now, loop.pacing.next_due), 1, 8);
    }
    const state::AreaRect rect = rect_of(*loop.screen);

    if (loop.duplication) {
        DesktopDuplication& dup = *loop.duplication;
        const AcquireOutcome outcome = dup.acquire(static_cast<std::uint32_t>(timeout), loop.frame);
        const Clock::time_point after = loop.clock->now();
        if (outcome.kind == AcquireKind::Failed) {
            base::err_line(fmt::format("Quill capture: {}", outcome.error));
            loop.duplication.reset();
            loop.frame.clear();
            loop.frame_width = loop.frame_height = 0;
            return false;
        }
        if (outcome.new_image) {
            if (const std::string warning = format_warning(outcome.format); !warning.empty()) base::err_line(warning);
            loop.frame_width = dup.staging_width();
            loop.frame_height = dup.staging_height();
            if (loop.main) {
                loop.stats.desktop_frames += std::max<std::uint32_t>(outcome.accumulated_frames, 1);
                ++loop.stats.captured;
                loop.stats.copy_time += dup.copy_time();
            }
            DuplicationWatch& watch = loop.watch;
            watch.last_image = after;
            drop_reference(watch);
            watch.same_count = 0;
            watch.from_copy = false;
            watch.duplication_delivered = true;
            watch.nothing_logged = false;
            watch.problems.problem_logged = false;
            note_new_picture(loop, after);
        }
        cursor_from_duplicated_frame(*loop.records.cursor_state, outcome, dup.staging_width(), dup.staging_height(),
                                     rect, after);
        return true;
    }
    if (loop.copy_mode) {
        if (!loop.pending) loop.clock->sleep_for(milliseconds(timeout));
        const Clock::time_point started = loop.clock->now();
        auto copied = gdi_screen_copy(rect.x, rect.y, rect.width, rect.height, loop.copied);
        const Clock::time_point after = loop.clock->now();
        if (!copied) {
            base::err_line(fmt::format("Quill screen copy: {}", copied.error().message()));
            loop.clock->sleep_for(200ms);
            return false;
        }
        const bool same = loop.copied.pixels == loop.frame;
        take_copy_as_frame(loop);
        if (!same) {
            if (loop.main) {
                ++loop.stats.desktop_frames;
                ++loop.stats.captured;
                loop.stats.copy_time += after - started;
            }
            note_new_picture(loop, after);
        }
        update_cursor_from_system(*loop.records.cursor_state, loop.frame_width, loop.frame_height, rect, after);
        return true;
    }
    loop.clock->sleep_for(100ms);
    return false;
}

// A silent duplication is found out by a screen copy now and then. The copy is read and compared a band of rows
// at a time (see DuplicationWatch): a copy that differs becomes the frame by being written into it from the first
// band that differs on, and, where the frame held duplication's picture, the bands above are read once more.
void watch_duplication(PictureLoopState& loop, Clock::time_point now) {
    DuplicationWatch& watch = loop.watch;
    const bool recent = loop.records.last_input_stamp->is_recent(now, RECENT_INPUT);
    std::chrono::milliseconds interval = 1s;
    if (recent || now < watch.fast_until) {
        interval = 33ms;
    } else if (watch.duplication_delivered) {
        interval = 2s;
    } else if (watch.same_count < 8) {
        interval = 250ms;
    }
    const bool due = now - watch.last_image >= 250ms && now - watch.last_check >= interval;
    if (!loop.test_lines && !due) return;
    watch.last_check = now;
    // While checks come fast (input, or just after a silent duplication was found) the band buffer is kept for the
    // next one; between slow checks it goes back after the check.
    struct ReleaseAfterSlowCheck {
        ScreenPicture& band;
        bool keep;
        ~ReleaseAfterSlowCheck() {
            if (!keep) std::vector<std::uint8_t>().swap(band.pixels);
        }
    } release{watch.band, loop.test_lines || interval < 250ms};

    const Screen& screen = *loop.screen;
    const std::uint32_t capture_width = loop.duplication->staging_width();
    const std::uint32_t capture_height = loop.duplication->staging_height();
    const auto width = static_cast<std::uint32_t>(std::max(screen.width, 1));
    const auto height = static_cast<std::uint32_t>(std::max(screen.height, 1));
    const std::size_t row_bytes = std::size_t{4} * width;
    const std::size_t copy_bytes = row_bytes * height;
    const auto band_rows =
        static_cast<std::uint32_t>(std::clamp<std::size_t>(watch.band_bytes / row_bytes, 1, height));
    const auto read_band = [&](std::uint32_t top, std::uint32_t rows) -> bool {
        auto copied = gdi_screen_copy_rows(screen.x, screen.y, screen.width, screen.height, top, rows, watch.band);
        if (!copied) {
            if (!watch.problems.problem_logged) {
                watch.problems.problem_logged = true;
                ++watch.problems.problems;
                base::err_line(fmt::format("Quillrest: screen copy failed: {}", copied.error().message()));
            }
            return false;
        }
        if (watch.band.width != width || watch.band.height != rows) {
            note_copy_size_mismatch(watch.problems, watch.band.width, watch.band.height, capture_width,
                                    capture_height);
            return false;
        }
        return true;
    };
    const auto write_band = [&](std::uint32_t top, std::uint32_t rows) {
        std::memcpy(loop.frame.data() + row_bytes * top, watch.band.pixels.data(), row_bytes * rows);
    };

    // A frame that is itself a copy is compared row for row; a duplicated one by the digests of the copy after it.
    const bool frame_is_reference = watch.from_copy && !loop.frame.empty();
    const bool make_reference = !frame_is_reference && !watch.reference;
    CopyDigest digest;
    // The first row written into the frame, once the copy is known to become it.
    std::optional<std::uint32_t> written_from;
    const auto start_writing = [&](std::uint32_t top) {
        written_from = top;
        loop.frame.resize(copy_bytes);
    };
    // A copy that stops part way leaves an empty frame empty: half a picture is none.
    const bool frame_was_empty = loop.frame.empty();
    const auto read_or_give_up = [&](std::uint32_t top, std::uint32_t rows) {
        if (read_band(top, rows)) return true;
        if (frame_was_empty) loop.frame.clear();
        return false;
    };
    const bool differs_in_size = (make_reference && frame_was_empty) ||
                                 (frame_is_reference && loop.frame.size() != copy_bytes) ||
                                 (!frame_is_reference && watch.reference && watch.reference->size != copy_bytes);
    std::size_t band_index = 0;
    for (std::uint32_t top = 0; top < height; top += band_rows, ++band_index) {
        const std::uint32_t rows = std::min(band_rows, height - top);
        if (!read_or_give_up(top, rows)) return;
        if (top == 0 && (width != capture_width || height != capture_height)) {
            note_copy_size_mismatch(watch.problems, width, height, capture_width, capture_height);
            return;
        }
        const std::span<const std::uint8_t> band(watch.band.pixels.data(), row_bytes * rows);
        if (!written_from && differs_in_size) start_writing(0);
        if (!written_from) {
            if (frame_is_reference) {
                if (std::memcmp(loop.frame.data() + row_bytes * top, band.data(), band.size()) != 0) {
                    start_writing(top);
                }
            } else {
                const PictureDigest band_digest = picture_digest(band);
                if (make_reference) {
                    digest.bands.push_back(band_digest);
                } else if (band_index >= watch.reference->bands.size() ||
                           watch.reference->bands[band_index] != band_digest) {
                    start_writing(top);
                }
            }
        }
        if (written_from) write_band(top, rows);
    }
    // The bands above the first that differed matched only the reference copy, not the duplicated frame.
    if (written_from && !frame_is_reference) {
        for (std::uint32_t top = 0; top < *written_from; top += band_rows) {
            const std::uint32_t rows = std::min(band_rows, *written_from - top);
            if (!read_or_give_up(top, rows)) return;
            write_band(top, rows);
        }
    }

    bool new_picture = false;
    if (make_reference) {
        watch.same_count = 0;
        if (!written_from) {
            digest.size = copy_bytes;
            watch.reference = std::move(digest);
        } else {
            loop.frame_width = width;
            loop.frame_height = height;
            watch.from_copy = true;
            new_picture = true;
        }
    } else if (!written_from) {
        ++watch.same_count;
    } else {
        watch.same_count = 0;
        loop.frame_width = width;
        loop.frame_height = height;
        drop_reference(watch);
        watch.from_copy = true;
        watch.fast_until = now + 1s;
        if (!watch.nothing_logged) {
            watch.nothing_logged = true;
            base::err_line(
                "Quillrest: graphics capture reports nothing while the screen changes. Copying the screen instead.");
        }
        new_picture = true;
    }
    if (new_picture) {
        if (loop.test_lines) count_screen_change(now);
        note_new_picture(loop, now);
    }
}

void print_statistics(PictureLoopState& loop, Clock::time_point now) {
    LoopStatistics& s = loop.stats;
    if (now - s.start < 5s) return;
    const double seconds = std::chrono::duration<double>(now - s.start).count();
    const std::uint64_t frames = MAIN_FRAMES_SENT.load(), bytes = MAIN_BYTES_SENT.load();
    const std::uint64_t replaced = REPLACED_BEFORE_SEND.load();
    if (auto line = statistics_line(s, seconds, frames, bytes, replaced)) base::err_line(*line);
    s.start = now;
    s.copy_time = s.scale_time = s.encode_time = std::chrono::nanoseconds(0);
    s.desktop_frames = 0;
    s.captured = s.scaled = s.encoded = 0;
    s.frames_sent_at_start = frames;
    s.bytes_sent_at_start = bytes;
    s.replaced_at_start = replaced;
}

// A stream's first encoder, built from the screen's size while the first picture is captured: a new encoder's
// first picture costs several times a running one's, and a viewer's first frame would wait for the capture, the
// build and that first picture in turn.
void build_encoder_early(PictureLoopState& loop) {
    if (!loop.screen) return;
    const PacingState& pacing = loop.pacing;
    const PictureSize target = target_size(static_cast<std::uint32_t>(loop.screen->width),
                                           static_cast<std::uint32_t>(loop.screen->height), pacing.effective_level);
    loop.encoder.build_before_first_frame(loop.main ? "main" : "monitor", target, pacing.chosen_fps,
                                          level_bitrate(pacing.effective_level, pacing.chosen_fps));
}

// Steps from the pacing gate to the next due time.
void encode_step(PictureLoopState& loop, Clock::time_point now) {
    PacingState& pacing = loop.pacing;
    std::atomic<bool>& force = *loop.records.force_key_frame;
    if (!pacing_gate(pacing, force.load(), loop.pending, now)) return;
    // New settings want a new encoder; it is built ahead below while this one goes on sending.
    (void)apply_settings(pacing, *loop.records.picture_settings, now);
    if (keep_alive_ends_pass(pacing, loop.pending, force.load(), now)) return;
    if (loop.frame.empty()) return;
    const std::uint32_t fps = pacing.chosen_fps;
    const std::uint32_t full_rate = level_bitrate(pacing.effective_level, fps);
    if (update_link_hold(pacing.hold, lowest_fresh_link_rate(now), full_rate, force.load(), now) == HoldStep::wait) {
        loop.clock->sleep_for(2ms);
        return;
    }
    const BackPressure pressure = loop.main ? main_back_pressure(*loop.records.slot, now)
                                            : single_back_pressure(*loop.records.slot, now);
    if (back_pressure_ends_pass(pacing, pressure, force)) {
        loop.clock->sleep_for(2ms);
        return;
    }

    const PictureSize target = target_size(loop.frame_width, loop.frame_height, pacing.effective_level);
    auto step = loop.encoder.ensure_ahead(loop.main ? "main" : "monitor", loop.frame,
                                          {loop.frame_width, loop.frame_height}, target, fps, full_rate);
    if (!step) {
        base::err_line(fmt::format("Quill encode: {}", step.error().message()));
        loop.clock->sleep_for(250ms);
        return;
    }
    if (*step == EncoderStep::built) {
        force.store(true);
        update_encoder_info(*loop.records.encoder_info, pacing.effective_level, fps);
        // The scaled picture of the old size goes: kept, a step down would hold the larger size's memory on.
        std::vector<std::uint8_t>().swap(loop.scaled);
    }
    // While a new encoder is being built the one in use goes on at its own size.
    const PictureSize sending = loop.encoder.size;

    const Clock::time_point encode_start = loop.clock->now();
    if (try_waiting_keyframe(pacing.replaced, encode_start)) force.store(true);
    const bool key_request = force.exchange(false);
    // The frame is scaled inside the encode (OpenH264's conversion takes the rows as they are scaled, and the frame
    // is read once), so the encode time counts the scaling too.
    auto unit = encode_picture_at_size(*loop.encoder.encoder, loop.frame, loop.frame_width, loop.frame_height,
                                       sending.width, sending.height, loop.scaled, key_request, !loop.pending,
                                       encode_start);
    if (!unit) {
        base::err_line(fmt::format("Quill encode: {}", unit.error().message()));
        loop.encoder.drop_after_failure();
        return;
    }
    if (unit->empty()) return;

    const Clock::time_point done = loop.clock->now();
    const bool key_frame = has_idr_unit(*unit);
    const auto since = duration_cast<milliseconds>(done - pacing.last_encoded_at);
    const auto duration = std::clamp<milliseconds>(since, 8ms, 50ms);
    const std::size_t size = unit->size();
    note_sent_access_unit(pacing.hold, size, key_frame, done);
    EncodedFrame frame{std::move(*unit), duration, loop.last_picture, key_frame};
    const bool replaced = loop.main ? hand_off_main(std::move(frame), *loop.records.slot, *loop.records.wake)
                                    : hand_off_single(*loop.records.slot, *loop.records.wake, std::move(frame));
    const Clock::time_point handed = loop.clock->now();
    if (key_frame) pacing.replaced.awaiting_key_frame = false;
    if (replaced && note_replaced_frame(pacing.replaced, handed)) force.store(true);

    const bool slow = is_slow_frame(pacing, pressure.consumer_holds_frame, handed - encode_start);
    // A level step's new encoder is built ahead from the next pass on, while this one goes on sending.
    (void)note_encoded_frame(pacing, slow, handed);
    if (loop.main) {
        loop.stats.encode_time += handed - encode_start;
        ++loop.stats.encoded;
        loop.stats.width = sending.width;
        loop.stats.height = sending.height;
        loop.stats.fps = fps;
    }
    if (loop.test_lines) {
        base::err_line(fmt::format("Quillrest test viewer: encode {} ms level {} width {} encoder {} cpu {}%",
                                   duration_cast<milliseconds>(handed - encode_start).count(),
                                   static_cast<unsigned>(pacing.effective_level), sending.width,
                                   loop.encoder.encoder ? loop.encoder.encoder->name : std::string("none"),
                                   process_cpu_percent(handed)));
    }
    const bool recent = loop.records.last_input_stamp->is_recent(handed, RECENT_INPUT);
    note_encoded_pass(pacing, encode_start, recent, handed);
    loop.pending = false;
}

}  // namespace

PictureDigest picture_digest(std::span<const std::uint8_t> bytes) {
    // Four lanes of multiply and rotate over 8-byte words, each step a bijection of the lane, so that two pictures
    // that differ in one word always leave that lane different; the lanes are then folded twice, differently.
    constexpr std::uint64_t K1 = 0x9E3779B97F4A7C15ull, K2 = 0xC2B2AE3D27D4EB4Full;
    std::array<std::uint64_t, 4> lane{1, 2, 3, 4};
    const auto word_at = [&](std::size_t at) {
        std::uint64_t w = 0;
        std::memcpy(&w, bytes.data() + at, sizeof w);
        return w;
    };
    std::size_t at = 0;
    for (; at + 32 <= bytes.size(); at += 32) {
        for (std::size_t i = 0; i < 4; ++i) lane[i] = std::rotl(lane[i] ^ (word_at(at + 8 * i) * K1), 29) * K2;
    }
    std::array<std::uint8_t, 32> tail{};
    if (at < bytes.size()) std::memcpy(tail.data(), bytes.data() + at, bytes.size() - at);
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t w = 0;
        std::memcpy(&w, tail.data() + 8 * i, sizeof w);
        lane[i] = std::rotl(lane[i] ^ (w * K1), 29) * K2;
    }
    const auto finish = [](std::uint64_t h) {
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        return h ^ (h >> 33);
    };
    PictureDigest digest;
    digest.size = bytes.size();
    for (std::size_t i = 0; i < 4; ++i) {
        digest.low = finish(digest.low ^ lane[i]);
        digest.high = finish(digest.high + std::rotl(lane[i], static_cast<int>(16 * i + 7)) * K2);
    }
    return digest;
}

namespace {

// The newest picture at the target size in NV12, for a build ahead to show its encoder. Made here, not on the
// build's thread: the picture changes under it, and a BGRA copy to hand over would be 8 MB at 1080p where this is
// 3 MB, and is then the new encoder's own input buffer. An odd or short picture gives none, and the build then
// starts its encoder cold.
std::vector<std::uint8_t> build_warm_up_picture(std::span<const std::uint8_t> frame, PictureSize source,
                                                PictureSize target) {
    std::vector<std::uint8_t> scaled;
    const auto picture = picture_at_size(frame, source.width, source.height, target.width, target.height, scaled);
    return warm_up_picture(picture.data(), picture.size(), target.width, target.height);
}

// Builds a stream's encoder on a thread of its own; the result comes through the build's future.
// `picture` is the newest picture at the target size in NV12, which the new encoder is shown unseen.
EncoderBuild start_encoder_build(const std::string& stream_name, PictureSize target, std::uint32_t fps,
                                 std::uint32_t bitrate, std::uint64_t generation, std::vector<std::uint8_t> picture) {
    EncoderBuild build{target, fps, bitrate, generation, {}, {}};
    std::promise<base::Result<std::unique_ptr<H264Encoder>>> promise;
    build.made = promise.get_future();
    auto body = [stream_name, target, fps, bitrate, picture = std::move(picture),
                 promise = std::move(promise)](const std::stop_token&) mutable {
        try {
            auto made = create_h264_encoder(stream_name, target.width, target.height, fps, bitrate);
            // An encoder that failed its unseen picture is not trusted with the stream: a fresh one starts cold.
            // Without a picture (an odd or short one, or none yet) the encoder starts cold at once.
            if (made && !picture.empty() &&
                !warm_up_encoder(**made, std::move(picture), target.width, target.height)) {
                made = create_h264_encoder(stream_name, target.width, target.height, fps, bitrate);
            }
            promise.set_value(std::move(made));
        } catch (const std::exception& e) {
            promise.set_value(base::Error(e.what()));
        } catch (...) {
            promise.set_value(base::Error("the encoder could not be built"));
        }
    };
    build.thread = std::jthread(platform::named_thread("quill-enc-build", std::move(body)));
    return build;
}

}  // namespace

void StreamEncoder::put_in_use(std::unique_ptr<H264Encoder> made, PictureSize source_size, PictureSize target,
                               std::uint32_t target_fps, std::uint32_t target_bitrate, std::uint64_t built_under) {
    encoder = std::move(made);
    if (carried_checks && encoder->hardware) encoder->checks = std::move(*carried_checks);
    carried_checks.reset();
    generation = built_under;
    size = target;
    source = source_size;
    fps = target_fps;
    bitrate = target_bitrate;
}

base::Result<bool> StreamEncoder::ensure(const std::string& stream_name, PictureSize target, std::uint32_t target_fps,
                                         std::uint32_t target_bitrate) {
    const std::uint64_t now_generation = ENCODER_GENERATION.load();
    if (encoder && size == target && fps == target_fps && bitrate == target_bitrate && generation == now_generation) {
        return false;
    }
    // The old encoder is never used again either way: it goes first, so two are never held at once.
    drop();
    auto made = create_h264_encoder(stream_name, target.width, target.height, target_fps, target_bitrate);
    if (!made) return made.error();
    put_in_use(std::move(*made), source, target, target_fps, target_bitrate, now_generation);
    return true;
}

base::Result<EncoderStep> StreamEncoder::ensure_ahead(const std::string& stream_name,
                                                      std::span<const std::uint8_t> frame, PictureSize source_size,
                                                      PictureSize target, std::uint32_t target_fps,
                                                      std::uint32_t target_bitrate) {
    const std::uint64_t now_generation = ENCODER_GENERATION.load();
    const auto wanted = [&](PictureSize s, std::uint32_t f, std::uint32_t b, std::uint64_t g) {
        return s == target && f == target_fps && b == target_bitrate && g == now_generation;
    };
    const bool current_fits = encoder && wanted(size, fps, bitrate, generation);
    // Only an encoder made under the same switches for frames of this size goes on while another is built: after
    // a switch it may be the very encoder being replaced, and a frame of another size would not keep its aspect.
    const bool can_go_on = encoder && generation == now_generation && source == source_size;
    if (next) {
        const bool next_wanted = wanted(next->size, next->fps, next->bitrate, next->generation);
        const bool done = next->made.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (next_wanted && (done || !can_go_on)) {
            auto made = next->made.get();
            next.reset();
            if (!made) return made.error();
            put_in_use(std::move(*made), source_size, target, target_fps, target_bitrate, now_generation);
            return EncoderStep::built;
        }
        // Built for values no longer wanted: dropped once made, or at once when nothing else may send.
        if (!next_wanted && (done || (!can_go_on && !current_fits))) next.reset();
    }
    if (current_fits) {
        source = source_size;
        return EncoderStep::kept;
    }
    if (can_go_on) {
        if (!next) {
            next = start_encoder_build(stream_name, target, target_fps, target_bitrate, now_generation,
                                       build_warm_up_picture(frame, source_size, target));
        }
        return EncoderStep::building;
    }
    drop();
    auto made = create_h264_encoder(stream_name, target.width, target.height, target_fps, target_bitrate);
    if (!made) return made.error();
    put_in_use(std::move(*made), source_size, target, target_fps, target_bitrate, now_generation);
    return EncoderStep::built;
}

void StreamEncoder::build_before_first_frame(const std::string& stream_name, PictureSize target,
                                             std::uint32_t target_fps, std::uint32_t target_bitrate) {
    if (encoder || next) return;
    // Not shown a picture first: its rate control starts from the stream's first frame, as it always has.
    next = start_encoder_build(stream_name, target, target_fps, target_bitrate, ENCODER_GENERATION.load(), {});
}

void StreamEncoder::wait_for_next() const {
    if (next) next->made.wait();
}

void StreamEncoder::drop_after_failure() {
    if (encoder && encoder->hardware) carried_checks = std::move(encoder->checks);
    drop();
}

void StreamEncoder::drop() {
    encoder.reset();
    size = source = {};
    fps = bitrate = 0;
}

bool capture_test_lines() {
    static const bool on = platform::env_var("QUILLREST_TEST_PORT").has_value() &&
                           platform::env_var("QUILLREST_CONFIG_DIR").has_value();
    return on;
}


PictureLoopState start_picture_loop(PictureThreadRecords records, bool main, base::async::Clock& clock) {
    PictureLoopState loop;
    const Clock::time_point start = clock.now();
    records.force_key_frame->store(true);
    loop.pacing = start_pacing(*records.picture_settings, start);
    loop.records = std::move(records);
    loop.main = main;
    loop.clock = &clock;
    loop.test_lines = capture_test_lines();
    loop.first_key_time = start + 300ms;
    loop.second_key_time = start + 900ms;
    loop.encoder.generation = ENCODER_GENERATION.load();
    loop.stats.start = start;
    loop.stats.frames_sent_at_start = MAIN_FRAMES_SENT.load();
    loop.stats.bytes_sent_at_start = MAIN_BYTES_SENT.load();
    loop.stats.replaced_at_start = REPLACED_BEFORE_SEND.load();
    return loop;
}

bool picture_loop_pass(PictureLoopState& loop) {
    if (loop.records.stop->load()) return false;
    Clock::time_point now = loop.clock->now();
    if (loop.main) print_statistics(loop, now);
    if (!choose_screen(loop, now)) return true;
    if (loop.frame.empty() && !loop.encoder.encoder) build_encoder_early(loop);
    if (!capture(loop, loop.clock->now())) return true;
    now = loop.clock->now();
    if (loop.duplication) watch_duplication(loop, now);
    for (auto* key_time : {&loop.first_key_time, &loop.second_key_time}) {
        if (*key_time && now >= **key_time) {
            loop.records.force_key_frame->store(true);
            key_time->reset();
        }
    }
    encode_step(loop, now);
    return true;
}

void picture_loop(PictureThreadRecords records, bool main, base::async::Clock& clock) {
    PictureLoopState loop = start_picture_loop(std::move(records), main, clock);
    // Nothing but the stop flag ends the loop: a pass that fails in an unforeseen way is logged and the next one
    // starts after a pause.
    while (true) {
        try {
            if (!picture_loop_pass(loop)) return;
        } catch (const std::exception& e) {
            base::err_line(fmt::format("Quill capture: {}", e.what()));
            loop.clock->sleep_for(250ms);
        }
    }
}

std::optional<std::string> statistics_line(const LoopStatistics& s, double d, std::uint64_t frames_sent,
                                           std::uint64_t bytes_sent, std::uint64_t replaced) {
    const auto growth = [](std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; };
    const std::uint64_t sent = growth(frames_sent, s.frames_sent_at_start);
    if (s.captured == 0 && s.encoded == 0 && sent == 0) return std::nullopt;
    const auto per = [](double total, double count) { return count == 0 ? 0.0 : total / count; };
    return fmt::format(
        "Quillrest main picture, last {:.0f} s: desktop {:.1f}/s, captured {:.1f}/s, encoded {:.1f}/s, sent {:.1f}/s, "
        "replaced before send {:.1f}/s, {:.0f} kbit/s; copy {:.1f} ms, scale {:.1f} ms, encode {:.1f} ms a frame; "
        "{}x{} at {} fps chosen",
        d, static_cast<double>(s.desktop_frames) / d, s.captured / d, s.encoded / d, static_cast<double>(sent) / d,
        static_cast<double>(growth(replaced, s.replaced_at_start)) / d,
        static_cast<double>(growth(bytes_sent, s.bytes_sent_at_start)) * 8 / d / 1000,
        per(ms_of(s.copy_time), s.captured), per(ms_of(s.scale_time), s.scaled), per(ms_of(s.encode_time), s.encoded),
        s.width, s.height, s.fps);
}

std::uint32_t process_cpu_percent(Clock::time_point now) {
    const std::optional<std::uint64_t> cpu = platform::process_cpu_milliseconds();
    auto locked = CPU_SAMPLE.lock();
    if (!locked) return 0;
    CpuSample& previous = **locked;
    std::uint32_t percent = 0;
    if (cpu && previous.cpu_ms && previous.at) {
        const std::uint64_t used = *cpu > *previous.cpu_ms ? *cpu - *previous.cpu_ms : 0;
        const auto elapsed = std::max<std::int64_t>(duration_cast<milliseconds>(now - *previous.at).count(), 1);
        percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(used * 100 / static_cast<std::uint64_t>(elapsed), 100));
    }
    previous.cpu_ms = cpu;
    previous.at = now;
    return percent;
}

}  // namespace quill::video
