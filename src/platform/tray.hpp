#pragma once
// The notification-area icon: a hidden window of its own on the calling thread, the icon with its tip, a double
// click, a right-click menu, and the two broadcasts a tray must hear: the taskbar coming back (the icon is added
// again) and the end of the user's session.

#include "base/error.hpp"

#include <functional>
#include <string>
#include <vector>

namespace quill::platform {

struct TrayCallbacks {
    std::function<std::string()> tip;                        // the tip to show now
    std::function<std::vector<std::string>()> menu_labels;   // the menu's items; item ids count from 1
    std::function<void(int item)> menu_chosen;               // runs on the tray thread
    std::function<void()> double_clicked;
    // The session ends (log-off, shutdown): runs on the tray thread before the system goes on, so what must be
    // undone is undone now.
    std::function<void()> session_ending;
};

// Makes the window and adds the icon, then runs the thread's message loop until quit_tray(); the icon is removed
// on the way out. Fails before the loop, with the system's error text, when the window or icon cannot be made.
base::Result<void> run_tray(const TrayCallbacks& callbacks);

// Shows `tip` on the icon when the tray runs; nothing otherwise.
void set_tray_tip(const std::string& tip);

// Ends the tray's loop; callable from any thread, including the tray's own callbacks.
void quit_tray();

}  // namespace quill::platform
