#pragma once
// The routes of the local page. Each POST route takes the shared record (and, where it calls other modules, the
// page's services) and the whole form body, checks the page key first (a mismatch gets forbidden_reply and
// nothing else happens) and answers with the redirect to "/", a page, or a message page. A poisoned named lock
// throws: the request's task ends and its connection is closed.

#include "base/http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace quill::state {
struct PublicState;
struct Saved;
}  // namespace quill::state

namespace quill::page {

struct PageServices;
using StatePtr = std::shared_ptr<state::PublicState>;
using ServicesPtr = std::shared_ptr<const PageServices>;

// GET "/": the settings page when signed in, else the sign-in page.
base::http::Response page_root(const StatePtr& state, const PageServices& services);
// The settings page with the API token shown (the redirect when signed out).
base::http::Response page_show(const StatePtr& state, const PageServices& services, const std::string& body);
// The page with the program door's token shown.
base::http::Response page_show_agent(const StatePtr& state, const PageServices& services,
                                     const std::string& body);
// Flips asking before a viewer connects.
base::http::Response page_ask(const StatePtr& state, const std::string& body);
// Flips sharing.
base::http::Response page_sharing(const StatePtr& state, const std::string& body);
// The one place sharing changes (the page and the tray): saves, then tells the tray and the website session.
void set_sharing(state::PublicState& state, bool sharing);

// Signs this computer in, or links another account.
boost::asio::awaitable<base::http::Response> page_enroll(StatePtr state, ServicesPtr services, std::string body);
// Updates the linked accounts for a successful sign-in; the caller holds "saved".
void record_linked_account(state::Saved& saved, const std::string& email, const std::string& token,
                           const std::string& api_token, bool joined);

// Removes one linked account after the website revoked its token.
boost::asio::awaitable<base::http::Response> page_unlink(StatePtr state, std::string body);
// Signs out and deletes a sign-in file left in plain text.
boost::asio::awaitable<base::http::Response> page_forget_plain(StatePtr state, std::string body);
// The lower-case hex SHA-256 of an API token of 64 hex digits (as stored), else empty.
std::string api_hash(const std::string& api_token);

// Asks the website for a new API token.
boost::asio::awaitable<base::http::Response> page_rotate(StatePtr state, ServicesPtr services, std::string body);
// Ends all sessions at the website and signs out here.
boost::asio::awaitable<base::http::Response> page_kick(StatePtr state, ServicesPtr services, std::string body);

// Saves the five switches of "More settings" and brings the running program in line through the services.
boost::asio::awaitable<base::http::Response> page_local(StatePtr state, ServicesPtr services, std::string body);
// What applying the settings form changed: whether relay changed, and the lines to print once the change is saved.
struct LocalSettingsChange {
    bool relay_changed = false;
    std::vector<std::string> lines;
};
// Writes the switches of the form into the record (a new door token when programs are newly allowed or have
// none, no token when they are not).
LocalSettingsChange apply_local_settings(state::Saved& saved, const std::string& body);

// Flips the router port switch and opens or closes the port at once.
boost::asio::awaitable<base::http::Response> page_upnp(StatePtr state, std::string body);

}  // namespace quill::page
