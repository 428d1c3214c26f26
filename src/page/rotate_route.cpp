#include "base/text.hpp"
#include "page/message_pages.hpp"
#include "page/page_html.hpp"
#include "page/page_request.hpp"
#include "page/page_routes.hpp"
#include "page/page_services.hpp"
#include "page/page_view.hpp"
#include "page/website_call.hpp"
#include "state/public_state.hpp"
#include "state/sign_in_state.hpp"

namespace quill::page {

namespace http = base::http;

namespace {

constexpr const char* SIGN_IN_AGAIN_NOTICE =
    "The website token does not match, so it was not replaced. Sign in again with your account password.";

http::Response token_not_replaced() { return page_reply(std::string(TOKEN_NOT_REPLACED_PAGE)); }

}  // namespace

boost::asio::awaitable<http::Response> page_rotate(StatePtr state, ServicesPtr services, std::string body) {
    if (!base::constant_time_equal(form_field(body, "k"), state->page_key)) co_return forbidden_reply();

    std::string site, token;
    {
        auto saved = state::lock_saved(*state);
        if (saved->token.empty()) co_return redirect_to_page();
        site = saved->site;
        token = saved->token;
    }
    // The hash is of the API token as it is now: the website session may have stored a new one meanwhile.
    std::string hash = api_hash(state::lock_saved(*state)->api_token);

    nlohmann::json request = {{"apiHash", std::move(hash)}, {"token", std::move(token)}};
    // GCC 12: named before the co_await, not built inside it
    auto posting = post_to_website(std::move(site), "/api/agent/rotate", std::move(request));
    const auto reply = co_await std::move(posting);
    if (!reply) co_return token_not_replaced();

    if (reply->status == 200) {
        const auto answer = json_object(reply->body);
        const auto api_token = answer ? string_member(*answer, "apiToken") : std::nullopt;
        if (!api_token) co_return token_not_replaced();
        auto stored = state::store_api_token(state->saved, state->api_token_unsaved, *api_token);
        if (!stored) throw state::PoisonedLock(stored.error());
        if (state->api_token_unsaved.load()) co_return page_reply(std::string(TOKEN_NOT_SAVED_PAGE));
        co_return page_reply(settings_page(page_view(*state, *services)));
    }
    if (reply->status == 401) {
        const auto answer = json_object(reply->body);
        const auto reason = answer ? string_member(*answer, "reason") : std::nullopt;
        if (reason && *reason == "signin") {
            PageView view = page_view(*state, *services);
            view.notice = SIGN_IN_AGAIN_NOTICE;
            co_return page_reply(sign_in_page(view));
        }
    }
    co_return token_not_replaced();
}

}  // namespace quill::page
