#pragma once
// What the tray's commands and the console's Ctrl-C do, on the runtime.

#include "shell/tray.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quill::state {
struct PublicState;
}

namespace quill::app {

// Until the channel closes: Open shows the local page, ToggleSharing flips sharing, Quit ends the program.
boost::asio::awaitable<void> tray_menu_loop(shell::TrayReceiver commands, std::shared_ptr<state::PublicState> state);

// Waits for the console's Ctrl-C, then ends the program as Quit does.
boost::asio::awaitable<void> quit_public_mode(std::shared_ptr<state::PublicState> state);

// The page's sharing switch, registered by the composition root: it saves, updates the tray tip and prints.
using SharingSwitch = std::function<void(std::shared_ptr<state::PublicState>, bool)>;
void set_sharing_switch(SharingSwitch change);

}  // namespace quill::app
