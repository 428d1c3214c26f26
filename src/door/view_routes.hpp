#pragma once
// The door's view routes: GET /health, /windows, /monitors, /screenshot, /desktops, /desktops/frame and POST
// /desktops, with the JSON items and bodies they answer with.

#include "base/http/router.hpp"
#include "door/door_reply.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

namespace quill::actions {
struct ProgramWindow;
}
namespace quill::video {
struct Screen;
struct EditionInfo;
}  // namespace quill::video

namespace quill::door {

struct DoorContext;

nlohmann::json door_window_items(const std::vector<actions::ProgramWindow>& windows);
nlohmann::json door_monitor_items(const std::vector<video::Screen>& screens);
nlohmann::json desktops_info_json(const video::EditionInfo& report);
// "detail" holds the outcome sentence; "error" too when the outcome failed.
nlohmann::json desktops_status_json(const video::EditionInfo& report, bool ok, const std::string& sentence);

void add_view_routes(base::http::Router& router, const std::shared_ptr<DoorContext>& context);

}  // namespace quill::door
