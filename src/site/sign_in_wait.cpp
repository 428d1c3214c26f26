#include "site/sign_in_wait.hpp"

#include "platform/shell_open.hpp"
#include "state/page_url.hpp"
#include "state/public_state.hpp"

#include "base/output.hpp"

namespace quill::site {

void open_in_browser(const std::string& url) { platform::shell_open(url); }

boost::asio::awaitable<base::Result<void>> sign_in_in_browser(std::shared_ptr<state::PublicState> state, bool open_page) {
    const std::string address = state::page_url();
    base::out_line("Sign this computer in at " + address);
    if (open_page) open_in_browser(address);
    auto [waiter, wait] = state::make_sign_in_wait();
    state::take(state->waiters)->push_back(std::move(waiter));
    // GCC 12: awaited into a local, not in the condition
    auto signed_in = co_await wait.receive();
    if (!signed_in) co_return base::Error("sign-in did not finish");
    base::out_line("This computer is signed in.");
    co_return base::Result<void>{};
}

}  // namespace quill::site
