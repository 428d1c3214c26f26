#include "base/output.hpp"
#include "base/text.hpp"
#include "page/message_pages.hpp"
#include "page/page_html.hpp"
#include "page/page_request.hpp"
#include "page/page_routes.hpp"
#include "page/page_services.hpp"
#include "page/page_view.hpp"
#include "shell/tray.hpp"
#include "state/public_state.hpp"
#include "state/sealed_file.hpp"

namespace quill::page {

namespace http = base::http;

namespace {

bool key_passes(const state::PublicState& state, const std::string& body) {
    return base::constant_time_equal(form_field(body, "k"), state.page_key);
}

}  // namespace

http::Response page_root(const StatePtr& state, const PageServices& services) {
    const PageView view = page_view(*state, services);
    return page_reply(view.signed_in ? settings_page(view) : sign_in_page(view));
}

http::Response page_show(const StatePtr& state, const PageServices& services, const std::string& body) {
    if (!key_passes(*state, body)) return forbidden_reply();
    if (state::lock_saved(*state)->token.empty()) return redirect_to_page();
    PageView view = page_view(*state, services);
    view.show_token = true;
    return page_reply(settings_page(view));
}

http::Response page_show_agent(const StatePtr& state, const PageServices& services, const std::string& body) {
    if (!key_passes(*state, body)) return forbidden_reply();
    PageView view = page_view(*state, services);
    view.show_door_token = true;
    return page_reply(view.signed_in ? settings_page(view) : sign_in_page(view));
}

http::Response page_ask(const StatePtr& state, const std::string& body) {
    if (!key_passes(*state, body)) return forbidden_reply();
    auto saved = state::lock_saved(*state);
    saved->ask_view = !saved->ask_view;
    if (!state::save_sign_in_state(*saved)) {
        saved->ask_view = !saved->ask_view;
        return page_reply(std::string(WEBSITE_DID_NOT_ANSWER_PAGE));
    }
    base::out_line(saved->ask_view ? "Ask before a viewer connects is on." : "Ask before a viewer connects is off.");
    return redirect_to_page();
}

http::Response page_sharing(const StatePtr& state, const std::string& body) {
    if (!key_passes(*state, body)) return forbidden_reply();
    const bool sharing = state::lock_saved(*state)->sharing;
    set_sharing(*state, !sharing);
    return redirect_to_page();
}

void set_sharing(state::PublicState& state, bool sharing) {
    {
        auto saved = state::lock_saved(state);
        const bool old = saved->sharing;
        saved->sharing = sharing;
        if (!state::save_sign_in_state(*saved)) {
            saved->sharing = old;
            return;
        }
    }
    shell::update_tray_sharing(sharing);
    state.relink.notify_waiters();
    base::out_line(sharing ? "Sharing is on. Remote viewers can connect."
                           : "Sharing is off. Remote viewers cannot connect.");
}

}  // namespace quill::page
