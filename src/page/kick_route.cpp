#include "base/text.hpp"
#include "page/message_pages.hpp"
#include "page/page_html.hpp"
#include "page/page_request.hpp"
#include "page/page_routes.hpp"
#include "page/page_services.hpp"
#include "page/page_view.hpp"
#include "page/website_call.hpp"
#include "shell/banner.hpp"
#include "state/public_state.hpp"
#include "state/sealed_file.hpp"

namespace quill::page {

namespace http = base::http;

namespace {

constexpr const char* KICK_REFUSED_NOTICE =
    "End all sessions needs the website token saved on this computer. Use Settings on the website if it does not.";

}  // namespace

boost::asio::awaitable<http::Response> page_kick(StatePtr state, ServicesPtr services, std::string body) {
    if (!base::constant_time_equal(form_field(body, "k"), state->page_key)) co_return forbidden_reply();

    nlohmann::json request;
    std::string site;
    {
        auto saved = state::lock_saved(*state);
        if (saved->token.empty()) co_return redirect_to_page();
        // The other accounts' tokens, in list order, repeats kept: the website revokes each.
        nlohmann::json revoke = nlohmann::json::array();
        for (const auto& account : saved->accounts) {
            if (!account.token.empty() && account.token != saved->token) revoke.push_back(account.token);
        }
        request = {{"apiHash", api_hash(saved->api_token)}, {"revoke", std::move(revoke)}, {"token", saved->token}};
        site = saved->site;
    }

    // GCC 12: named before the co_await, not built inside it
    auto posting = post_to_website(std::move(site), "/api/agent/kick", std::move(request));
    const auto reply = co_await std::move(posting);
    if (!reply) co_return page_reply(std::string(SESSIONS_NOT_ENDED_PAGE));
    if (reply->status != 200) {
        PageView view = page_view(*state, *services);
        view.notice = KICK_REFUSED_NOTICE;
        co_return page_reply(settings_page(view));
    }

    {
        auto saved = state::lock_saved(*state);
        saved->accounts.clear();
        saved->token.clear();
        saved->api_token.clear();
        saved->linked_emails.clear();
        (void)state::save_sign_in_state(*saved);  // a failed save keeps the change for this run only
    }
    state->relink.notify_waiters();
    // No viewer, no hold, the idle console title and no banner: what the end of a website session does.
    shell::reset_control_banner();
    co_return page_reply(sign_in_page(page_view(*state, *services)));
}

}  // namespace quill::page
