#include "base/output.hpp"
#include "base/text.hpp"
#include "page/message_pages.hpp"
#include "page/page_request.hpp"
#include "page/page_routes.hpp"
#include "page/page_services.hpp"
#include "state/public_state.hpp"
#include "state/sealed_file.hpp"

namespace quill::page {

namespace http = base::http;

namespace {

// A switch is on only when its box was ticked: the value is exactly "on".
bool switch_on(const std::string& body, std::string_view field) { return form_field(body, field) == "on"; }

}  // namespace

LocalSettingsChange apply_local_settings(state::Saved& saved, const std::string& body) {
    const bool updates = switch_on(body, "updates");
    const bool relay = switch_on(body, "relay");
    const bool agent = switch_on(body, "agent");
    const bool api = switch_on(body, "api");
    const bool soft = switch_on(body, "soft");

    LocalSettingsChange change;
    const bool old_relay = saved.relay;
    saved.updates = updates;
    saved.relay = relay;
    if (api != saved.website_api) change.lines.push_back(api ? "Website control is on." : "Website control is off.");
    saved.website_api = api;
    if (soft != saved.software_video) change.lines.push_back(soft ? "Software video is on." : "Software video is off.");
    saved.software_video = soft;
    if (agent) {
        if (!saved.agent || saved.agent_token.empty()) saved.agent_token = base::random_hex_token();
        saved.agent = true;
    } else {
        saved.agent = false;
        saved.agent_token.clear();
    }
    change.lines.push_back(updates ? "Update checks are on." : "Update checks are off.");
    change.lines.push_back(relay ? "A relay is allowed when a direct connection fails."
                                 : "Relay is off. Only a direct connection will be tried.");
    change.relay_changed = relay != old_relay;
    return change;
}

boost::asio::awaitable<http::Response> page_local(StatePtr state, ServicesPtr services, std::string body) {
    if (!base::constant_time_equal(form_field(body, "k"), state->page_key)) co_return forbidden_reply();

    LocalSettingsChange change;
    bool software_video = false;
    {
        auto saved = state::lock_saved(*state);
        const state::Saved before = *saved;
        change = apply_local_settings(*saved, body);
        if (!state::save_sign_in_state(*saved)) {
            // Nothing unsaved may take effect: website control and a door token would act while the user is told
            // the change failed.
            *saved = before;
            co_return page_reply(std::string(WEBSITE_DID_NOT_ANSWER_PAGE));
        }
        for (const auto& line : change.lines) base::out_line(line);
        software_video = saved->software_video;
    }

    services->set_software_video(software_video);
    // GCC 12: named before the co_await, not built inside it
    auto restarting = services->restart_program_door(state);
    co_await std::move(restarting);
    if (change.relay_changed) state->relink.notify_waiters();
    co_return redirect_to_page();
}

}  // namespace quill::page
