#include "video/video_switches.hpp"

#include "base/output.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <vector>

namespace quill::video {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto DROP_WINDOW = std::chrono::seconds(20);
constexpr std::size_t DROPS_TO_SWITCH = 3;

std::mutex notice_mutex;
std::string notice_text;

std::mutex drops_mutex;
std::map<std::uint64_t, std::vector<Clock::time_point>> live_view_drops;

}  // namespace

std::string video_notice() {
    std::lock_guard lock(notice_mutex);
    return notice_text;
}

void set_video_notice(std::string_view text) {
    std::lock_guard lock(notice_mutex);
    notice_text = std::string(text);
}

void switch_software_video_on(std::string_view reason) {
    if (SOFTWARE_VIDEO.exchange(true)) return;
    ENCODER_GENERATION.fetch_add(1);
    set_video_notice(reason);
    base::err_line(fmt::format("Quillrest: {}, so video is using OpenH264.", reason));
}

void note_live_view_drop(std::uint64_t session_key, Clock::time_point now) {
    bool switch_on = false;
    {
        std::lock_guard lock(drops_mutex);
        auto& drops = live_view_drops[session_key];
        std::erase_if(drops, [&](Clock::time_point at) { return now - at >= DROP_WINDOW; });
        drops.push_back(now);
        switch_on = drops.size() >= DROPS_TO_SWITCH && !SOFTWARE_VIDEO.load();
    }
    if (switch_on) switch_software_video_on(LIVE_VIEW_KEPT_DROPPING);
}

void forget_session_drops(std::uint64_t session_key) {
    std::lock_guard lock(drops_mutex);
    live_view_drops.erase(session_key);
}

void forget_all_drops() {
    std::lock_guard lock(drops_mutex);
    live_view_drops.clear();
}

}  // namespace quill::video
