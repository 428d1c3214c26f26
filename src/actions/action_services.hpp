#pragma once
// What the website's desktop actions are handed by the composition root: the locked input operations, the clock
// of budgets and waits, the banner, the pointer's place, and the desktop functions of the pictures, OCR and
// window modules. Tests put stand-ins in their place.

#include "actions/snapshots.hpp"
#include "actions/ui_tree.hpp"

#include "base/async/async_mutex.hpp"
#include "base/async/session_clock.hpp"
#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include "input/locked_actions.hpp"
#include "shell/banner.hpp"
#include "video/capture_sources.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace quill::actions {

// A blocking job of a desktop module: the action's result object, or the module's own sentence.
using DesktopJob = std::function<base::Result<nlohmann::json>()>;
// Checks an action's parameters (the request object) before anything runs: the job to run, or the sentence that
// refuses them.
using PrepareJob = std::function<base::Result<DesktopJob>(const nlohmann::json& params)>;
// The snapshots' preparer: like PrepareJob, its job comparing with and keeping the last snapshot in `memory`.
using PrepareSnapshot =
    std::function<base::Result<DesktopJob>(std::shared_ptr<SnapshotMemory> memory, const nlohmann::json& params)>;
// A wait's probe: whether the thing is there now. Bounded in time by its module.
using WaitProbe = std::function<bool(const std::string& value)>;
// The element wait's probe, its walk bounded on `clock`.
using ElementProbe = std::function<bool(base::async::Clock& clock, const std::string& value)>;

// The desktop modules' entries: each checks the action's parameters first (its sentence refuses them), then
// gives the blocking job. ocr: {"unit","orig","n","words"}; win: {"op"}; snap: a new picture's keys or
// {"same","tok"}, a bad region or "since" refused; the batch's snapshot passes over a bad region.
base::Result<DesktopJob> prepare_ocr(const nlohmann::json& params);
base::Result<DesktopJob> prepare_window_action(const nlohmann::json& params);
base::Result<DesktopJob> prepare_snapshot(std::shared_ptr<SnapshotMemory> memory, const nlohmann::json& params);
base::Result<DesktopJob> prepare_batch_snapshot(std::shared_ptr<SnapshotMemory> memory, const nlohmann::json& params);
// The "wins" array of the windows listing.
nlohmann::json list_window_items();
// The waits' probes: a window of that title, a text on the screen (OCR).
bool window_seen(const std::string& value);
bool text_seen(const std::string& value);
bool element_seen(base::async::Clock& clock, const std::string& value);

struct ActionServices {
    // The program's locked input operations; the composition root hands them in (none: the actions fail).
    std::function<input::LockedActions&()> locked;
    // One desktop action at a time, served in the order asked: the program makes one record, so there is one lock.
    std::shared_ptr<base::async::AsyncMutex> one_at_a_time = std::make_shared<base::async::AsyncMutex>();
    // Budgets, the waits' deadlines and pauses, and the batch's wait steps.
    std::shared_ptr<base::async::SessionClock> clock = base::async::steady_session_clock();
    std::function<void()> hold_banner = shell::hold_control_banner;
    std::function<video::FirstScreenCursor()> cursor = video::cursor_on_first_screen;
    // The stored UI listing that "ui" fills and the element actions take their ids from; the program hands in the
    // one its element actions read.
    std::shared_ptr<StoredUiTree> ui_tree = std::make_shared<StoredUiTree>(base::async::steady_clock());
    // The last snapshot, which a "since" is compared with: one per program.
    std::shared_ptr<SnapshotMemory> snapshots = std::make_shared<SnapshotMemory>();

    // ocr: {"unit","orig","n","words"}; the region "r" checked first.
    PrepareJob ocr = prepare_ocr;
    // win: {"op"}; the op and the window id checked first.
    PrepareJob window_action = prepare_window_action;
    // snap: the options, the region and "since" checked first; a new picture's keys or {"same","tok"}.
    PrepareSnapshot snapshot = prepare_snapshot;
    // The snapshot after a batch: the "snap" object's options, a bad region passed over.
    PrepareSnapshot batch_snapshot = prepare_batch_snapshot;
    // windows: the "wins" array. Blocking.
    std::function<nlohmann::json()> list_windows = list_window_items;
    // The probes of a wait for a window title and for a text on the screen (OCR).
    WaitProbe probe_window = window_seen;
    WaitProbe probe_text = text_seen;
    // The probe of a wait for a UI element name.
    ElementProbe probe_element = element_seen;
};

// A desktop job's run on the blocking pool: an error when the job failed (it threw), else what it answered.
struct JobAnswer {
    base::Result<nlohmann::json> answer;
};
boost::asio::awaitable<base::Result<JobAnswer>> run_desktop_job(DesktopJob job);

using SharedActionServices = std::shared_ptr<const ActionServices>;

}  // namespace quill::actions
