#include "base/hash.hpp"
#include "base/text.hpp"
#include "page/account_email.hpp"
#include "page/message_pages.hpp"
#include "page/page_request.hpp"
#include "page/page_routes.hpp"
#include "page/page_view.hpp"
#include "page/website_call.hpp"
#include "state/public_state.hpp"
#include "state/sealed_file.hpp"
#include "state/sign_in_state.hpp"

#include <fstream>
#include <iterator>

namespace quill::page {

namespace http = base::http;

namespace {

// Both routes go on after 200 and 401 (the website no longer knows the token either way).
boost::asio::awaitable<bool> website_revoked(std::string site, std::string token, std::string hash) {
    nlohmann::json request = {{"apiHash", std::move(hash)}, {"token", std::move(token)}};
    // GCC 12: named before the co_await, not built inside it
    auto posting = post_to_website(std::move(site), "/api/agent/revoke", std::move(request));
    const auto reply = co_await std::move(posting);
    co_return reply && (reply->status == 200 || reply->status == 401);
}

// A file that begins with "{" is the plain JSON form; a sealed file begins with its magic and stays.
void delete_plain_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    if (content.empty() || content.front() != '{') return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

std::string api_hash(const std::string& api_token) {
    return base::is_hex64(api_token) ? base::sha256_hex(api_token) : std::string();
}

boost::asio::awaitable<http::Response> page_unlink(StatePtr state, std::string body) {
    if (!base::constant_time_equal(form_field(body, "k"), state->page_key)) co_return forbidden_reply();
    const std::string email = prepared_email(form_field(body, "email"));

    std::string site, token, hash;
    {
        auto saved = state::lock_saved(*state);
        const state::LinkedAccount* found = nullptr;
        for (const auto& account : saved->accounts) {
            if (same_email(account.email, email)) {
                found = &account;
                break;
            }
        }
        if (found == nullptr) co_return redirect_to_page();
        site = saved->site;
        token = found->token;
        hash = api_hash(found->api_token);
    }

    if (!token.empty()) {
        // GCC 12: named before the co_await, not built inside it
        auto revoking = website_revoked(site, token, hash);
        const bool revoked = co_await std::move(revoking);
        if (!revoked) co_return page_reply(std::string(NOT_SIGNED_OUT_PAGE));
    }

    {
        auto saved = state::lock_saved(*state);
        const bool was_current = saved->token == token;
        std::erase_if(saved->accounts, [&](const state::LinkedAccount& a) { return same_email(a.email, email); });
        if (was_current) {
            if (!saved->accounts.empty()) {
                saved->token = saved->accounts.front().token;
                saved->api_token = saved->accounts.front().api_token;
            } else {
                saved->token.clear();
                saved->api_token.clear();
            }
        }
        (void)state::save_sign_in_state(*saved);  // a failed save keeps the change for this run only
    }
    state->relink.notify_waiters();
    co_return redirect_to_page();
}

boost::asio::awaitable<http::Response> page_forget_plain(StatePtr state, std::string body) {
    if (!base::constant_time_equal(form_field(body, "k"), state->page_key)) co_return forbidden_reply();

    std::string site, token, hash;
    {
        auto saved = state::lock_saved(*state);
        site = saved->site;
        token = saved->token;
        hash = api_hash(saved->api_token);
    }
    if (!token.empty()) {
        // GCC 12: named before the co_await, not built inside it
        auto revoking = website_revoked(site, token, hash);
        const bool revoked = co_await std::move(revoking);
        if (!revoked) co_return page_reply(std::string(NOT_SIGNED_OUT_PAGE));
    }

    {
        auto saved = state::lock_saved(*state);
        saved->token.clear();
        saved->api_token.clear();
        saved->computer_id.clear();
    }
    delete_plain_file(state::sign_in_file_path());
    state::PLAIN_FILE_LEFT.store(false);
    state->relink.notify_waiters();
    co_return redirect_to_page();
}

}  // namespace quill::page
