#pragma once
// What the tray's commands and the console's Ctrl-C do, on the runtime.

#include "shell/tray.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace quill::state {
struct PublicState;
}

namespace quill::app {

// Turns sharing on or off: the page's switch, which saves, updates the tray tip and prints.
using SharingSwitch = std::function<void(state::PublicState&, bool)>;

// Ends the program's input hooks (the input watch's), on the way out.
using StopInputHooks = std::function<void()>;

// Until the channel closes: Open shows the local page, ToggleSharing flips sharing through `switch_sharing`,
// Quit ends the program.
boost::asio::awaitable<void> tray_menu_loop(shell::TrayReceiver commands, std::shared_ptr<state::PublicState> state,
                                            SharingSwitch switch_sharing, StopInputHooks stop_input_hooks);

// Waits for the console's Ctrl-C, then ends the program as Quit does.
boost::asio::awaitable<void> quit_public_mode(std::shared_ptr<state::PublicState> state,
                                              StopInputHooks stop_input_hooks);

}  // namespace quill::app
