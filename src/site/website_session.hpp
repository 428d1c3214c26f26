#pragma once
// One website session: everything on one open WebSocket to the website, from "hello" until the link ends.

#include "base/async/session_clock.hpp"
#include "site/viewer_session.hpp"

#include "state/peer_session_settings.hpp"
#include "state/saved.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::state {
struct PublicState;
}
namespace quill::webclient {
class WebsiteSocket;
}

namespace quill::site {

inline constexpr std::chrono::seconds PING_PERIOD{20};

// The website's desktop-action requests, compared exactly.
inline constexpr std::array<std::string_view, 17> ACTION_TYPES = {
    "ui",    "key",   "ocr",   "win",    "snap",    "type",    "wait",   "clip",   "help",
    "place", "click", "batch", "uiset",  "status",  "uiclick", "uifocus", "windows"};

// The task that runs one admitted desktop-action request: it puts its reply into the outbox and lowers
// ACTION_REQUESTS when it ends.
using ActionRequestHandler = std::function<boost::asio::awaitable<void>(
    std::chrono::steady_clock::time_point arrival, nlohmann::json request, state::TextSender outbox,
    std::shared_ptr<state::PublicState> state)>;

// The handler while the desktop actions are not part of this build: every request gets the busy reply, as if
// too many were running.
ActionRequestHandler answer_busy_handler();

// What a website session is handed: its clock and the modules it calls for viewers and desktop actions.
struct SessionOptions {
    std::shared_ptr<base::async::SessionClock> clock = base::async::steady_session_clock();
    // The peer-session module is not part of this build: a viewer's signalling is taken and dropped.
    PeerSessionRunner peer_session_runner = drop_signalling;
    // The desktop actions are not part of this build: every admitted request is answered busy.
    ActionRequestHandler action_request_handler = answer_busy_handler();
};

// Runs the session to its end. Nothing: the link closed or broke, a ping could not go, or relink fired. An error
// "busy", "token", "website" or "retry": the website sent "reject". Any other error: a send failed.
boost::asio::awaitable<base::Result<void>> run_website_session(std::shared_ptr<state::PublicState> state,
                                                               state::Saved snapshot,
                                                               std::unique_ptr<webclient::WebsiteSocket> socket,
                                                               SessionOptions options = {});

// "busy", "token" or "website" when the reason is exactly that word; "retry" for any other and for none.
std::string reject_kind(const std::optional<std::string>& reason);

// The SHA-256 of the API token's 64 characters in lower-case hexadecimal, or empty when it is not 64 hex digits.
std::string api_hash(const std::string& api_token);

// The "hello" text: compact, keys in byte order.
std::string hello_text(const state::Saved& snapshot, const std::string& name, const std::string& windows_name);

// The e-mail addresses of "ready"'s "accounts": each text trimmed and lower-cased, empty ones left out.
std::vector<std::string> collect_account_emails(const nlohmann::json& accounts);
void set_linked_emails(state::Saved& saved, std::vector<std::string> emails);

struct ReportedName {
    std::string name;
    std::string windows_name;
    bool name_locked = false;
};
// The name to report after the website named this computer.
ReportedName apply_website_name(const std::string& previous_windows_name, const std::string& website_name,
                                const std::string& computer);

}  // namespace quill::site
