#include "state/saved.hpp"

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "state/computer_name.hpp"

#include <nlohmann/json.hpp>

namespace quill::state {
namespace {

namespace json = base::json;

const json::Record<LinkedAccount>& linked_account_record() {
    static const auto record = json::record<LinkedAccount>("LinkedAccount", {
        json::required("email", &LinkedAccount::email),
        json::required("token", &LinkedAccount::token),
        json::optional("api_token", &LinkedAccount::api_token),
    });
    return record;
}

const json::Record<Saved>& saved_record() {
    static const auto record = json::record<Saved>("Saved", {
        json::required("site", &Saved::site),
        json::required("name", &Saved::name),
        json::optional("computer_id", &Saved::computer_id),
        json::optional("token", &Saved::token),
        json::optional("public_key", &Saved::public_key),
        json::optional("updates", &Saved::updates),
        json::optional("relay", &Saved::relay),
        json::optional("agent", &Saved::agent),
        json::optional("agent_token", &Saved::agent_token),
        json::optional("website_api", &Saved::website_api),
        json::optional("software_video", &Saved::software_video),
        json::optional("api_token", &Saved::api_token),
        json::optional("windows_name", &Saved::windows_name),
        json::optional("ask_view", &Saved::ask_view),
        json::optional("sharing", &Saved::sharing),
        json::optional("opened_page", &Saved::opened_page),
        json::optional("upnp", &Saved::upnp),
        json::optional("name_locked", &Saved::name_locked),
        json::optional("accounts", &Saved::accounts, linked_account_record()),
        json::optional("linked_emails", &Saved::linked_emails),
    });
    return record;
}

}  // namespace

std::string write_saved_json(const Saved& s) {
    nlohmann::ordered_json accounts = nlohmann::ordered_json::array();
    for (const auto& a : s.accounts) {
        nlohmann::ordered_json account = nlohmann::ordered_json::object();
        account["email"] = a.email;
        account["token"] = a.token;
        account["api_token"] = a.api_token;
        accounts.push_back(std::move(account));
    }
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["site"] = s.site;
    o["name"] = s.name;
    o["computer_id"] = s.computer_id;
    o["token"] = s.token;
    o["public_key"] = s.public_key;
    o["updates"] = s.updates;
    o["relay"] = s.relay;
    o["agent"] = s.agent;
    o["agent_token"] = s.agent_token;
    o["website_api"] = s.website_api;
    o["software_video"] = s.software_video;
    o["api_token"] = s.api_token;
    o["windows_name"] = s.windows_name;
    o["ask_view"] = s.ask_view;
    o["sharing"] = s.sharing;
    o["opened_page"] = s.opened_page;
    o["upnp"] = s.upnp;
    o["name_locked"] = s.name_locked;
    o["accounts"] = std::move(accounts);
    o["linked_emails"] = s.linked_emails;
    return json::write_pretty(o);
}

base::Result<Saved> read_saved_json(std::string_view text) {
    auto read = json::read(saved_record(), text);
    if (!read) return read.error().to_error();
    return std::move(*read);
}

Saved normalise_saved(Saved saved) {
    if (saved.accounts.empty() && !saved.token.empty()) {
        saved.accounts.push_back(LinkedAccount{"", saved.token, saved.api_token});
    }
    if (base::trim(saved.site).empty()) saved.site = DEFAULT_SITE;
    if (base::trim(saved.name).empty()) saved.name = computer_name();
    if (saved.public_key.empty()) saved.public_key = base::random_hex_token();
    return saved;
}

}  // namespace quill::state
