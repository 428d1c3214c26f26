#pragma once
// The snapshot every page is drawn from, taken under the shared record's locks.

#include "state/saved.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quill::state {
struct PublicState;
}

namespace quill::page {

// The label before the website token in the derivation of the API token that the page shows while none is
// saved. It must be the website's own label for the same derivation.
inline constexpr std::string_view DERIVED_API_TOKEN_LABEL = "quillrest-api\n";

struct PageView {
    std::string door_token;
    std::string door_url;
    std::string api_token_shown;
    std::string computer_id;
    std::string page_key;
    std::string name;
    std::string windows_name;
    std::string notice;
    std::vector<std::string> emails;
    std::string name_source;
    bool signed_in = false;
    bool updates = false;
    bool relay = false;
    bool agent = false;
    bool website_api = false;
    bool software_video = false;
    bool token_unsaved = false;
    bool show_token = false;
    bool show_door_token = false;
    bool ask_view = false;
    bool sharing = false;
    bool upnp = false;
};

struct PageServices;

// Takes the snapshot: "saved" for the whole call, "door" inside it, where the services give a running door's
// port. Refreshes the reported name and saves it when it changed (a failed save is dropped). A poisoned lock
// throws.
PageView page_view(state::PublicState& state, const PageServices& services);

// The non-empty e-mail addresses of the accounts, in their order.
std::vector<std::string> account_emails(const std::vector<state::LinkedAccount>& accounts);

// The API token as the page shows it: the saved one when it is 64 hex digits; else, while it is not waiting to
// be saved and a website token is held, the one derived from the website token; else empty.
std::string api_token_shown(const state::Saved& saved, bool token_unsaved);


}  // namespace quill::page
