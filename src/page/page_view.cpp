#include "page/page_view.hpp"

#include "base/hash.hpp"
#include "base/text.hpp"
#include "page/page_services.hpp"
#include "state/public_state.hpp"
#include "state/sealed_file.hpp"
#include "state/sign_in_state.hpp"

namespace quill::page {

std::string api_token_shown(const state::Saved& saved, bool token_unsaved) {
    if (base::is_hex64(saved.api_token)) return saved.api_token;
    if (!token_unsaved && !saved.token.empty()) {
        return base::sha256_hex(std::string(DERIVED_API_TOKEN_LABEL) + saved.token);
    }
    return {};
}

std::vector<std::string> account_emails(const std::vector<state::LinkedAccount>& accounts) {
    std::vector<std::string> emails;
    for (const auto& account : accounts) {
        if (!account.email.empty()) emails.push_back(account.email);
    }
    return emails;
}

PageView page_view(state::PublicState& state, const PageServices& services) {
    auto saved = state::lock_saved(state);
    // A failed save keeps the change for this run only.
    if (state::refresh_reported_name(*saved)) (void)state::save_sign_in_state(*saved);

    PageView view;
    {
        auto door = state::take(state.door);
        if (*door) {
            if (auto port = services.door_port(**door)) view.door_url = "http://127.0.0.1:" + std::to_string(*port);
        }
    }
    view.emails = saved->linked_emails.empty() ? account_emails(saved->accounts) : saved->linked_emails;
    view.door_token = saved->agent_token;
    view.token_unsaved = state.api_token_unsaved.load();
    view.api_token_shown = api_token_shown(*saved, view.token_unsaved);
    view.computer_id = saved->computer_id;
    view.page_key = state.page_key;
    view.name = saved->name;
    view.windows_name = saved->windows_name;
    view.updates = saved->updates;
    view.relay = saved->relay;
    view.agent = saved->agent;
    view.website_api = saved->website_api;
    view.software_video = saved->software_video;
    view.ask_view = saved->ask_view;
    view.sharing = saved->sharing;
    view.upnp = saved->upnp;
    view.signed_in = !saved->token.empty();
    view.name_source = saved->name_locked ? "a rename" : "Windows";
    return view;
}

}  // namespace quill::page
