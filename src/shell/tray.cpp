#include "shell/tray.hpp"

#include "platform/thread_name.hpp"
#include "platform/tray.hpp"

#include "base/output.hpp"

#include <limits>
#include <thread>
#include <vector>

namespace quill::shell {
namespace {

void tray_thread(TraySender sender, std::function<void()> session_ending) {
    try {
        {
            auto slot = tray_slot().lock();
            if (slot) **slot = std::move(sender);
        }
        platform::TrayCallbacks callbacks;
        callbacks.tip = [] { return tray_tip(TRAY_SHARING.load()); };
        callbacks.menu_labels = [] {
            return std::vector<std::string>{"Open Quillrest", TRAY_SHARING.load() ? "Sharing: on" : "Sharing: off",
                                            "Quit"};
        };
        callbacks.menu_chosen = [](int item) {
            switch (item) {
                case 1: send_tray_command(TrayCommand::Open); break;
                case 2: send_tray_command(TrayCommand::ToggleSharing); break;
                case 3:
                    send_tray_command(TrayCommand::Quit);
                    platform::quit_tray();  // the icon goes with the tray thread
                    break;
                default: break;
            }
        };
        callbacks.double_clicked = [] { send_tray_command(TrayCommand::Open); };
        callbacks.session_ending = [session_ending = std::move(session_ending)] {
            if (session_ending) session_ending();
        };
        auto ran = platform::run_tray(callbacks);
        if (!ran) {
            base::err_line("Quillrest: the tray icon did not start (" + ran.error().message() + ").");
            // Without a window no command can come: the menu task's channel closes with the sender.
            if (auto slot = tray_slot().lock()) (**slot).reset();
        }
    } catch (...) {
    }
}

}  // namespace

base::NamedLock<std::optional<TraySender>>& tray_slot() {
    static base::NamedLock<std::optional<TraySender>> slot{"tray", std::nullopt};
    return slot;
}

std::pair<TraySender, TrayReceiver> make_tray_channel() {
    return base::async::make_channel<TrayCommand>(std::numeric_limits<std::size_t>::max());
}

std::string tray_tip(bool sharing) {
    return sharing ? "Quillrest \u2014 sharing on" : "Quillrest \u2014 sharing off";
}

void start_tray(TraySender sender, bool sharing, std::function<void()> session_ending) {
    update_tray_sharing(sharing);
    try {
        std::thread(platform::named_thread("quillrest-tray", tray_thread), std::move(sender), std::move(session_ending))
            .detach();
    } catch (...) {
    }
}

void update_tray_sharing(bool sharing) {
    TRAY_SHARING.store(sharing);
    platform::set_tray_tip(tray_tip(sharing));
}

void send_tray_command(TrayCommand command) {
    auto slot = tray_slot().lock();
    if (!slot) return;  // a poisoned slot: no tray commands any more
    // Full: the menu loop is behind and the click is dropped.
    if (auto& sender = **slot; sender && !sender->is_closed()) (void)sender->try_send(command);
}

}  // namespace quill::shell
