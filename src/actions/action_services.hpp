#pragma once
// What the website's desktop actions are handed by the composition root: the locked input operations, the clock
// of budgets and waits, the banner, the pointer's place, and the desktop functions of the pictures, OCR and
// window modules. A module this build does not have yet is a named default here that answers the way the action
// answers when its work fails.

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
// A wait's probe: whether the thing is there now. Bounded in time by its module.
using WaitProbe = std::function<bool(const std::string& value)>;

// The defaults while the module is not part of this build: each prepared job answers with its action's failure
// sentence, the probes see nothing and the window list is empty.
base::Result<DesktopJob> ocr_unavailable(const nlohmann::json& params);
base::Result<DesktopJob> window_action_unavailable(const nlohmann::json& params);
base::Result<DesktopJob> snapshot_unavailable(const nlohmann::json& params);
nlohmann::json no_windows();
bool nothing_seen(const std::string& value);
// The UI tree's probe: an element of that name in the foreground window.
bool element_seen(const std::string& value);

struct ActionServices {
    std::function<input::LockedActions&()> locked = input::locked_actions;
    // Budgets, the waits' deadlines and pauses, and the batch's wait steps.
    std::shared_ptr<base::async::SessionClock> clock = base::async::steady_session_clock();
    std::function<void()> hold_banner = shell::hold_control_banner;
    std::function<video::FirstScreenCursor()> cursor = video::cursor_on_first_screen;

    // ocr: {"unit","orig","n","words"}; the region "r" checked first.
    PrepareJob ocr = ocr_unavailable;
    // win: {"op"}; the op and the window id checked first.
    PrepareJob window_action = window_action_unavailable;
    // snap: the options, the region and "since" checked first; a new picture's keys or {"same","tok"}.
    PrepareJob snapshot = snapshot_unavailable;
    // The snapshot after a batch: the "snap" object's options, a bad region passed over.
    PrepareJob batch_snapshot = snapshot_unavailable;
    // windows: the "wins" array. Blocking.
    std::function<nlohmann::json()> list_windows = no_windows;
    // The probes of a wait for a window title and for a text on the screen (OCR).
    WaitProbe probe_window = nothing_seen;
    WaitProbe probe_text = nothing_seen;
    // The probe of a wait for a UI element name.
    WaitProbe probe_element = element_seen;
};

// A desktop job's run on the blocking pool: an error when the job failed (it threw), else what it answered.
struct JobAnswer {
    base::Result<nlohmann::json> answer;
};
boost::asio::awaitable<base::Result<JobAnswer>> run_desktop_job(DesktopJob job);

using SharedActionServices = std::shared_ptr<const ActionServices>;

}  // namespace quill::actions
