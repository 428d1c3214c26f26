#include "actions/action_services.hpp"

#include "actions/screen_text.hpp"
#include "actions/snapshots.hpp"
#include "actions/ui_tree.hpp"
#include "actions/window_control.hpp"

#include "base/async/run_blocking.hpp"

namespace quill::actions {

namespace {

// The region "r" when it is a string: its sentence refuses the action; any other JSON type means no region.
base::Result<std::optional<FractionRect>> region_parameter(const nlohmann::json& params) {
    if (!params.is_object()) return std::optional<FractionRect>{};
    const auto r = params.find("r");
    if (r == params.end() || !r->is_string()) return std::optional<FractionRect>{};
    return parse_region(r->get_ref<const std::string&>());
}

DesktopJob snapshot_job(std::shared_ptr<SnapshotMemory> memory, SnapshotOptions options) {
    return [memory = std::move(memory), options = std::move(options)]() -> base::Result<nlohmann::json> {
        auto taken = take_snapshot(*memory, options);
        if (!taken) return taken.error();
        return base::ok(snapshot_json(*taken));
    };
}

}  // namespace

base::Result<DesktopJob> prepare_ocr(const nlohmann::json& params) {
    auto region = region_parameter(params);
    if (!region) return region.error();
    return DesktopJob([region = *region]() -> base::Result<nlohmann::json> {
        auto read = read_screen_text(region);
        if (!read) return read.error();
        return base::ok(recognized_text_json(*read));
    });
}

base::Result<DesktopJob> prepare_window_action(const nlohmann::json& params) {
    std::string op;
    if (params.is_object()) {
        const auto found = params.find("op");
        if (found != params.end() && found->is_string()) op = found->get<std::string>();
    }
    auto action = parse_win_action(op, params);
    if (!action) return action.error();
    return DesktopJob([action = *action, op]() -> base::Result<nlohmann::json> {
        auto done = run_window_action(action);
        if (!done) return done.error();
        return base::ok(nlohmann::json{{"op", op}});
    });
}

base::Result<DesktopJob> prepare_snapshot(std::shared_ptr<SnapshotMemory> memory, const nlohmann::json& params) {
    auto region = region_parameter(params);
    if (!region) return region.error();
    SnapshotOptions options = parse_snapshot_options(params);
    if (!is_valid_since(options.since)) {
        return base::Error(
            "since must be the tok from the previous snapshot, 16 hex characters. Leave it off for a new picture.");
    }
    return snapshot_job(std::move(memory), std::move(options));
}

base::Result<DesktopJob> prepare_batch_snapshot(std::shared_ptr<SnapshotMemory> memory, const nlohmann::json& params) {
    return snapshot_job(std::move(memory), parse_snapshot_options(params));
}

nlohmann::json list_window_items() { return window_items_json(list_windows()); }

bool window_seen(const std::string& value) { return wait_probe_window(value); }

bool text_seen(const std::string& value) { return ocr_screen_has_text(value); }

bool element_seen(base::async::Clock& clock, const std::string& value) { return wait_probe_element(clock, value); }

boost::asio::awaitable<base::Result<JobAnswer>> run_desktop_job(DesktopJob job) {
    auto run = [job = std::move(job)] { return JobAnswer{job()}; };
    co_return co_await base::async::run_blocking(std::move(run));
}

}  // namespace quill::actions
