#include "app/tray_menu.hpp"

#include "platform/console_events.hpp"
#include "platform/environment.hpp"
#include "router/router_port.hpp"
#include "site/sign_in_wait.hpp"
#include "state/log_pipe.hpp"
#include "state/page_url.hpp"
#include "state/public_state.hpp"
#include "video/session_helper.hpp"

#include "base/async/close_signal.hpp"

namespace quill::app {

namespace asio = boost::asio;

namespace {

base::async::CloseSignal& ctrl_c_signal() {
    static base::async::CloseSignal signal;
    return signal;
}

void on_console_event(std::uint32_t event) {
    if (event == platform::CONSOLE_CTRL_C) ctrl_c_signal().close();
}

// Quit and Ctrl-C end the program the same way: the router port, the input hooks, the capture helper, then the
// process with code 0.
asio::awaitable<void> end_program(std::shared_ptr<state::PublicState> state, StopInputHooks stop_input_hooks) {
    co_await router::close_router_port(state);
    stop_input_hooks();
    // A helper in another session would otherwise outlive the program.
    video::stop_session_helper();
    state::flush_log();
    platform::exit_process(0);
}

}  // namespace

asio::awaitable<void> tray_menu_loop(shell::TrayReceiver commands, std::shared_ptr<state::PublicState> state,
                                     SharingSwitch switch_sharing, StopInputHooks stop_input_hooks) {
    for (;;) {
        auto command = co_await commands.receive();
        if (!command) co_return;
        switch (*command) {
            case shell::TrayCommand::Open:
                site::open_in_browser(state::page_url());
                break;
            case shell::TrayCommand::ToggleSharing: {
                const bool sharing = state::lock_saved(*state)->sharing;
                switch_sharing(*state, !sharing);
                break;
            }
            case shell::TrayCommand::Quit:
                co_await end_program(state, stop_input_hooks);
                break;
        }
    }
}

asio::awaitable<void> quit_public_mode(std::shared_ptr<state::PublicState> state, StopInputHooks stop_input_hooks) {
    // A wait that cannot be set up counts as Ctrl-C.
    if (platform::add_console_event_handler(on_console_event) != 0) ctrl_c_signal().close();
    co_await ctrl_c_signal().wait();
    co_await end_program(state, std::move(stop_input_hooks));
}

}  // namespace quill::app
