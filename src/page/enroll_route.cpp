#include "base/text.hpp"
#include "page/account_email.hpp"
#include "page/message_pages.hpp"
#include "page/page_html.hpp"
#include "page/page_request.hpp"
#include "page/page_routes.hpp"
#include "page/page_services.hpp"
#include "page/page_view.hpp"
#include "page/website_call.hpp"
#include "state/computer_name.hpp"
#include "state/machine_id.hpp"
#include "state/public_state.hpp"
#include "state/sealed_file.hpp"
#include "state/sign_in_state.hpp"

namespace quill::page {

namespace http = base::http;

namespace {

// What the enrol call needs, copied under "saved".
struct EnrolCopies {
    std::string site;
    std::string name;
    std::string public_key;
    std::string token;
    bool first_sign_in = false;
};

// Whether the account that signed in becomes the current one; before the accounts change.
bool becomes_current(const state::Saved& saved, const std::string& typed_email, bool joined) {
    if (joined) return false;
    if (saved.token.empty()) return true;
    for (const auto& account : saved.accounts) {
        if (account.token == saved.token && (account.email.empty() || same_email(account.email, typed_email))) {
            return true;
        }
    }
    return false;
}

void release_waiters(state::PublicState& state) {
    auto waiters = state.waiters.lock();
    if (!waiters) return;
    std::vector<state::SignInWaiter> taken = std::move(**waiters);
    (*waiters)->clear();
    for (auto& waiter : taken) (void)waiter.try_send(state::SignedIn{});  // a waiter that gave up takes no answer
}

}  // namespace

void record_linked_account(state::Saved& saved, const std::string& email, const std::string& token,
                           const std::string& api_token, bool joined) {
    const std::string prepared = prepared_email(email);
    for (auto& account : saved.accounts) {
        if (!account.email.empty() && same_email(account.email, prepared)) {
            account.token = token;
            if (!api_token.empty()) account.api_token = api_token;
            return;
        }
    }
    if (!joined) {
        for (auto& account : saved.accounts) {
            if (account.email.empty() && account.token == saved.token) {
                account.email = prepared;
                account.token = token;
                if (!api_token.empty()) account.api_token = api_token;
                return;
            }
        }
    }
    saved.accounts.push_back(state::LinkedAccount{prepared, token, api_token});
}

boost::asio::awaitable<http::Response> page_enroll(StatePtr state, ServicesPtr services, std::string body) {
    if (!base::constant_time_equal(form_field(body, "k"), state->page_key)) co_return forbidden_reply();
    const std::string email = form_field(body, "email");
    const std::string password = form_field(body, "password");

    if (email.empty() || password.empty()) {
        const bool signed_in = !state::lock_saved(*state)->token.empty();
        if (signed_in) co_return redirect_to_page();
        co_return page_reply(sign_in_page(page_view(*state, *services)));
    }

    EnrolCopies copies;
    {
        auto saved = state::lock_saved(*state);
        // A failed save keeps the change for this run only.
        if (state::refresh_reported_name(*saved)) (void)state::save_sign_in_state(*saved);
        copies.first_sign_in = saved->token.empty() && saved->accounts.empty();
        copies.site = saved->site;
        copies.name = saved->name;
        copies.public_key = saved->public_key;
        copies.token = saved->token;
    }

    nlohmann::json request = {
        {"build", state::PROGRAM_BUILD},
        {"email", email},
        {"name", copies.name},
        {"password", password},
        {"publicKey", copies.public_key},
        {"windows", state::computer_name()},
    };
    if (!copies.token.empty()) request["linkToken"] = copies.token;
    // GCC 12: named before the co_await, not built inside it
    auto posting = post_to_website(copies.site, "/api/agent/enroll", std::move(request));
    const auto reply = co_await std::move(posting);

    if (!reply) co_return page_reply(std::string(WEBSITE_DID_NOT_ANSWER_PAGE));
    switch (reply->status) {
        case 200:
            break;
        case 401:
            co_return page_reply(std::string(EMAIL_OR_PASSWORD_PAGE));
        case 403:
            co_return page_reply(std::string(CONFIRM_EMAIL_PAGE));
        case 409:
            co_return page_reply(std::string(TOO_MANY_ACCOUNTS_PAGE));
        default:
            co_return page_reply(std::string(WEBSITE_DID_NOT_ANSWER_PAGE));
    }
    const auto answer = json_object(reply->body);
    const auto token = answer ? string_member(*answer, "token") : std::nullopt;
    const auto computer_id = answer ? string_member(*answer, "computerId") : std::nullopt;
    if (!token || !computer_id) co_return page_reply(std::string(WEBSITE_DID_NOT_ANSWER_PAGE));
    const auto reply_name = string_member(*answer, "name");
    const auto reply_api_token = string_member(*answer, "apiToken");
    const auto joined_member = answer->find("joined");
    const bool joined = joined_member != answer->end() && joined_member->is_boolean() && joined_member->get<bool>();

    bool saved_ok = false;
    {
        auto saved = state::lock_saved(*state);
        if (copies.first_sign_in) {
            const std::string candidate = reply_name && !reply_name->empty() ? *reply_name : saved->name;
            const std::string computer = state::computer_name();
            auto [name, locked] = state::choose_reported_name(candidate, true, computer.empty() ? candidate : computer,
                                                              saved->windows_name);
            saved->name = name;
            saved->name_locked = locked;
            if (!computer.empty()) saved->windows_name = computer;
        }
        saved->computer_id = *computer_id;
        const std::string api_token = reply_api_token && base::is_hex64(*reply_api_token) ? *reply_api_token : "";
        const bool current = becomes_current(*saved, email, joined);
        record_linked_account(*saved, email, *token, api_token, joined);
        if (current) {
            saved->token = *token;
            if (!api_token.empty()) saved->api_token = api_token;
        }
        saved_ok = static_cast<bool>(state::save_sign_in_state(*saved));
        state::save_machine_id(saved->public_key);
        if (saved_ok) {
            state->api_token_unsaved.store(false);
        } else if (!saved->api_token.empty()) {
            state->api_token_unsaved.store(true);
        }
    }
    release_waiters(*state);

    if (!saved_ok) co_return page_reply(std::string(SIGNED_IN_FOR_THIS_RUN_PAGE));
    co_return page_reply(settings_page(page_view(*state, *services)));
}

}  // namespace quill::page
