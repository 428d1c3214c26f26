#pragma once
// The saved sign-in state: what this computer remembers between runs, and the JSON form of public.json.

#include "base/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quill::state {

// Used where no website address is saved.
inline constexpr std::string_view DEFAULT_SITE = "https://quillrest.com";

// A website account linked to this computer.
struct LinkedAccount {
    std::string email;
    std::string token;
    std::string api_token;
    friend bool operator==(const LinkedAccount&, const LinkedAccount&) = default;
};

// In the order of the file's keys. The initial values are the ones a key absent from the file takes; a record made
// from nothing differs in ask_view and upnp (see load_sign_in_state).
struct Saved {
    std::string site;
    std::string name;
    std::string computer_id;
    std::string token;
    std::string public_key;
    bool updates = true;
    bool relay = true;
    bool agent = false;
    std::string agent_token;
    bool website_api = false;
    bool software_video = false;
    std::string api_token;
    std::string windows_name;
    bool ask_view = false;
    bool sharing = true;
    bool opened_page = false;
    bool upnp = true;
    bool name_locked = false;
    std::vector<LinkedAccount> accounts;
    std::vector<std::string> linked_emails;
    friend bool operator==(const Saved&, const Saved&) = default;
};

// Pretty JSON, every key always written in the order above. Never fails.
std::string write_saved_json(const Saved& saved);

// The strict read: one object (or the array form), site and name required, a known key twice or a value of the
// wrong type refuses the whole text, unknown keys are skipped.
base::Result<Saved> read_saved_json(std::string_view text);

// Repairs a record that was read: an account for a lone token, a blank site or name, a missing public key.
Saved normalise_saved(Saved saved);

}  // namespace quill::state
