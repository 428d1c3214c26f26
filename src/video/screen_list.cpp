#include "video/screen_list.hpp"

#include "base/json/write.hpp"
#include "platform/screens.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quill::video {
namespace {

constexpr std::uint32_t NO_OUTPUT = std::numeric_limits<std::uint32_t>::max();

// Width and height from edges; nothing when either is not positive or does not fit.
std::optional<MonitorRecord> from_edges(const std::string& name, const platform::EdgeRect& r) {
    const std::int64_t width = std::int64_t{r.right} - r.left, height = std::int64_t{r.bottom} - r.top;
    if (width <= 0 || height <= 0 || width > std::numeric_limits<std::int32_t>::max() ||
        height > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return MonitorRecord{name, r.left, r.top, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

bool same_rect(const MonitorRecord& a, const MonitorRecord& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

std::string last_name_part(const std::string& name) {
    const auto slash = name.rfind('\\');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::vector<MonitorRecord> dedupe_screens(std::vector<MonitorRecord> monitors) {
    std::vector<MonitorRecord> kept;
    for (auto& m : monitors) {
        if (m.width <= 0 || m.height <= 0) continue;
        const bool seen = std::any_of(kept.begin(), kept.end(), [&](const MonitorRecord& k) { return same_rect(k, m); });
        if (!seen) kept.push_back(std::move(m));
    }
    return kept;
}

std::optional<std::size_t> match_output_for_monitor(const MonitorRecord& monitor,
                                                    const std::vector<OutputRecord>& outputs,
                                                    std::vector<bool>& used) {
    used.resize(outputs.size(), false);
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < outputs.size() && !found; ++i) {
        const auto& o = outputs[i];
        if (!used[i] && o.x == monitor.x && o.y == monitor.y && o.width == monitor.width &&
            o.height == monitor.height) {
            found = i;
        }
    }
    // GDI may report a monitor in logical pixels while DXGI reports the output in physical ones.
    if (!found && monitor.width > 0 && monitor.height > 0) {
        static constexpr double SCALINGS[] = {1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
        for (std::size_t i = 0; i < outputs.size() && !found; ++i) {
            const auto& o = outputs[i];
            if (used[i] || o.x != monitor.x || o.y != monitor.y) continue;
            const double rw = static_cast<double>(o.width) / monitor.width;
            const double rh = static_cast<double>(o.height) / monitor.height;
            if (std::fabs(rw - rh) > 0.02) continue;
            const bool scaled =
                std::any_of(std::begin(SCALINGS), std::end(SCALINGS), [&](double s) { return std::fabs(rw - s) < 0.02; });
            if (scaled) found = i;
        }
    }
    if (found) used[*found] = true;
    return found;
}

std::vector<Screen> build_screen_list(std::vector<MonitorRecord> monitors, const std::vector<OutputRecord>& outputs) {
    monitors = dedupe_screens(std::move(monitors));
    if (monitors.empty()) {
        // No GDI monitor: what DXGI shows is still capturable.
        for (const auto& o : outputs) monitors.push_back(MonitorRecord{o.device_name, o.x, o.y, o.width, o.height});
        monitors = dedupe_screens(std::move(monitors));
    }
    std::stable_sort(monitors.begin(), monitors.end(), [](const MonitorRecord& a, const MonitorRecord& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    std::vector<bool> used(outputs.size(), false);
    std::vector<Screen> screens;
    screens.reserve(monitors.size());
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        Screen s;
        const auto match = match_output_for_monitor(m, outputs, used);
        if (match) {
            const auto& o = outputs[*match];
            s.x = o.x, s.y = o.y, s.width = o.width, s.height = o.height;
            s.adapter = o.adapter, s.output = o.output;
        } else {
            s.x = m.x, s.y = m.y, s.width = m.width, s.height = m.height;
            s.gdi_only = true;
        }
        s.key = fmt::format("{}:{}:{},{},{}x{}", match ? s.adapter : NO_OUTPUT, match ? s.output : NO_OUTPUT, s.x, s.y,
                            s.width, s.height);
        s.label = fmt::format("Screen {} of {} \u00B7 {}", i + 1, monitors.size(), last_name_part(m.device_name));
        screens.push_back(std::move(s));
    }
    return screens;
}

std::vector<Screen> enumerate_screens() {
    std::vector<MonitorRecord> monitors;
    for (const auto& m : platform::gdi_monitors()) {
        if (auto record = from_edges(m.device_name, m.rect)) monitors.push_back(std::move(*record));
    }
    std::vector<OutputRecord> outputs;
    if (auto adapters = platform::dxgi_adapters()) {
        for (const auto& adapter : *adapters) {
            // Duplication cannot capture what a software adapter shows; an adapter without a description is tried.
            if (adapter.flags && (*adapter.flags & platform::DXGI_ADAPTER_SOFTWARE_FLAG)) continue;
            for (const auto& output : adapter.outputs) {
                if (!output.attached) continue;
                auto rect = from_edges(output.device_name, output.desktop);
                if (!rect) continue;
                outputs.push_back(OutputRecord{rect->device_name, rect->x, rect->y, rect->width, rect->height,
                                               adapter.index, output.index});
            }
        }
    }
    return build_screen_list(std::move(monitors), outputs);
}

std::shared_ptr<ScreenState> new_screen_state(std::int32_t selected) {
    return std::make_shared<ScreenState>("Screens are off", true, selected);
}

void publish_screen_state(ScreenState& state, const std::string& label, std::uint32_t index, std::uint32_t count,
                          bool off) {
    auto locked = state.published().lock();
    if (!locked) return;
    auto& p = **locked;
    if (p.index == index && p.count == count && p.off == off && p.label == label) return;
    p.label = label;
    p.index = index;
    p.count = count;
    p.off = off;
    ++p.version;
}

std::optional<std::string> screens_message(ScreenState& state, std::uint64_t& last_version) {
    ScreenState::Published copy;
    {
        auto locked = state.published().lock();
        if (!locked || (*locked)->version == last_version) return std::nullopt;
        copy = **locked;
    }
    last_version = copy.version;
    nlohmann::ordered_json message;
    message["t"] = "screens";
    message["index"] = copy.index;
    message["count"] = copy.count;
    message["label"] = copy.label;
    message["off"] = copy.off;
    return base::json::write_compact(message);
}

}  // namespace quill::video
