// The JSON forms of a snapshot reply.

#include "actions/snapshots.hpp"

#include "base/base64.hpp"
#include "state/connection_mode.hpp"
#include "video/capture_sources.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

namespace quill::actions {
namespace {

double thousandths(double v) { return std::round(v * 1000) / 1000; }

std::string link_word() {
    switch (state::CONNECTION_MODE.load()) {
        case 1:
            return "direct";
        case 2:
            return "relay";
        default:
            return "none";
    }
}

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

nlohmann::json fraction_rect_json(const FractionRect& rect) {
    return nlohmann::json{{"h", thousandths(rect.h)}, {"w", thousandths(rect.w)}, {"x", thousandths(rect.x)},
                          {"y", thousandths(rect.y)}};
}

nlohmann::json snapshot_json(const Snapshot& snapshot) {
    if (const auto* same = std::get_if<SnapshotUnchanged>(&snapshot)) {
        return nlohmann::json{{"same", true}, {"tok", same->tok}};
    }
    const auto& picture = std::get<SnapshotPicture>(snapshot);
    const video::FirstScreenCursor cursor = video::cursor_on_first_screen();
    nlohmann::json changes = nlohmann::json::array();
    for (const auto& rect : picture.changes) changes.push_back(fraction_rect_json(rect));
    return nlohmann::json{{"at", now_ms()},
                          {"box", fraction_rect_json(picture.area)},
                          {"chg", std::move(changes)},
                          {"gray", picture.gray},
                          {"h", std::max(cursor.height, 0)},
                          {"ih", picture.height},
                          {"image", base::base64_encode(base::ByteView(picture.jpeg.data(), picture.jpeg.size()))},
                          {"iw", picture.width},
                          {"link", link_word()},
                          {"px", cursor.dx},
                          {"py", cursor.dy},
                          {"tok", picture.tok},
                          {"w", std::max(cursor.width, 0)}};
}

}  // namespace quill::actions
