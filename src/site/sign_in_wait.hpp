#pragma once
// Waiting until the user has signed this computer in on the local page.

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace quill::state {
struct PublicState;
}

namespace quill::site {

// Opens the address with the shell, in the default browser; whether it opened is not noticed.
void open_in_browser(const std::string& url);

// Prints where to sign in, opens the local page when asked, and waits until the page reports a sign-in. Fails
// with "sign-in did not finish" when the wait is dropped without one.
boost::asio::awaitable<base::Result<void>> sign_in_in_browser(std::shared_ptr<state::PublicState> state, bool open_page);

}  // namespace quill::site
