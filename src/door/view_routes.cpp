// The door's view routes: health, the program windows, the monitors, the screenshot, and the capture helper in
// another Windows session with its frames. None of them proves an agent; the guard's token check is enough.

#include "door/view_routes.hpp"

#include "actions/jpeg_picture.hpp"
#include "actions/program_windows.hpp"
#include "base/async/run_blocking.hpp"
#include "base/output.hpp"
#include "door/door_bodies.hpp"
#include "door/program_door.hpp"
#include "video/screen_list.hpp"
#include "video/session_helper.hpp"
#include "video/windows_edition.hpp"

#include <nlohmann/json.hpp>

namespace quill::door {

namespace http = base::http;
using boost::asio::awaitable;

namespace {

using Ctx = std::shared_ptr<DoorContext>;

constexpr std::string_view SCREEN_GONE = "The screen is not available.";
constexpr std::string_view TOO_LARGE = "picture is too large";
constexpr std::string_view EDITION_UNREAD = "The Windows edition could not be read.";

Response picture_reply(std::string content_type, std::vector<std::uint8_t> bytes) {
    Response response =
        Response::with_body(200, std::move(content_type), std::string(bytes.begin(), bytes.end()));
    response.headers.set("cache-control", "no-store");
    response.headers.set("x-content-type-options", "nosniff");
    return response;
}

awaitable<Response> door_windows(http::Request&) {
    auto listed = co_await base::async::run_blocking(&actions::list_program_windows);
    co_return json_reply(200, nlohmann::json{{"ok", true}, {"windows", door_window_items(listed ? *listed : std::vector<actions::ProgramWindow>{})}});
}

awaitable<Response> door_monitors(http::Request&) {
    auto listed = co_await base::async::run_blocking(&video::enumerate_screens);
    co_return json_reply(200, nlohmann::json{{"monitors", door_monitor_items(listed ? *listed : std::vector<video::Screen>{})}, {"ok", true}});
}

// The picture or its error, kept apart from a failure of the job itself.
struct ShotOutcome {
    std::vector<std::uint8_t> jpeg;
    std::optional<std::string> error;
};

awaitable<Response> door_screenshot(http::Request&) {
    auto job = [] {
        auto shot = actions::take_screenshot();
        return shot ? ShotOutcome{std::move(*shot), std::nullopt} : ShotOutcome{{}, shot.error().message()};
    };
    auto done = co_await base::async::run_blocking(std::move(job));
    if (!done) co_return json_error(503, SCREEN_GONE);
    if (done->error) {
        // A JPEG past its 2 MiB reaches us as the encoder's "picture is too large": like any JPEG outside its
        // limits it is refused without a line.
        if (*done->error != TOO_LARGE) base::err_line("Quillrest screenshot: " + *done->error);
        co_return json_error(503, SCREEN_GONE);
    }
    auto& jpeg = done->jpeg;
    if (jpeg.size() < 4 || jpeg.size() > actions::JPEG_MAX_BYTES) co_return json_error(503, SCREEN_GONE);
    co_return picture_reply("image/jpeg", std::move(jpeg));
}

awaitable<Response> door_desktops_get(Ctx context) {
    if (context->limiter->hit({{"get:desktops", 8}})) co_return slow_down();
    auto report = co_await base::async::run_blocking(&video::check_windows_edition);
    if (!report) co_return json_error(503, EDITION_UNREAD);
    co_return json_reply(200, desktops_info_json(*report));
}

awaitable<Response> door_desktops_post(Ctx context, DesktopBody body) {
    if (context->limiter->hit({{"desktops", 8}})) co_return slow_down();
    auto job = [session = body.session] { return video::start_session_helper(session); };
    auto outcome = co_await base::async::run_blocking(std::move(job));
    if (!outcome) co_return json_error(503, EDITION_UNREAD);
    co_return json_reply(outcome->ok ? 200 : 409, desktops_status_json(outcome->edition, outcome->ok, outcome->message));
}

Response door_desktops_frame(const Ctx& context) {
    if (context->limiter->hit({{"get:desktops-frame", 8}})) return slow_down();
    auto frame = video::latest_session_frame();
    if (!frame) return json_error(404, "No session frame has arrived.");
    return picture_reply("application/octet-stream", std::move(*frame));
}

}  // namespace

nlohmann::json door_window_items(const std::vector<actions::ProgramWindow>& windows) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& w : windows) items.push_back(nlohmann::json{{"id", w.handle}, {"title", w.title}});
    return items;
}

nlohmann::json door_monitor_items(const std::vector<video::Screen>& screens) {
    nlohmann::json items = nlohmann::json::array();
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const auto& s = screens[i];
        items.push_back(nlohmann::json{{"height", s.height}, {"index", i}, {"label", s.label}, {"left", s.x},
                                       {"top", s.y}, {"width", s.width}});
    }
    return items;
}

nlohmann::json desktops_info_json(const video::EditionInfo& report) {
    return nlohmann::json{{"detail", report.detail}, {"edition", report.edition}, {"ok", true},
                          {"supported", report.supported}};
}

nlohmann::json desktops_status_json(const video::EditionInfo& report, bool ok, const std::string& sentence) {
    nlohmann::json body{{"detail", sentence}, {"edition", report.edition}, {"ok", ok}, {"supported", report.supported}};
    if (!ok) body["error"] = sentence;
    return body;
}

void add_view_routes(http::Router& router, const std::shared_ptr<DoorContext>& context) {
    router.add("GET", "/health", http::PlainHandler([](http::Request&) { return json_ok(); }));
    router.add("GET", "/windows", http::Handler(&door_windows));
    router.add("GET", "/monitors", http::Handler(&door_monitors));
    router.add("GET", "/screenshot", http::Handler(&door_screenshot));
    router.add("GET", "/desktops", http::Handler([context](http::Request&) { return door_desktops_get(context); }));
    http::Handler post = [context](http::Request& request) -> awaitable<Response> {
        auto read = read_json_body(desktop_body(), request);
        if (auto* refused = std::get_if<Response>(&read)) co_return std::move(*refused);
        co_return co_await door_desktops_post(context, std::move(std::get<DesktopBody>(read)));
    };
    router.add("POST", "/desktops", std::move(post), json_content_type_check);
    router.add("GET", "/desktops/frame",
               http::PlainHandler([context](http::Request&) { return door_desktops_frame(context); }));
}

}  // namespace quill::door
