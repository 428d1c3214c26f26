#include "platform/tray.hpp"

#include "platform/sim/world.hpp"

#include <chrono>
#include <thread>

namespace quill::platform {

base::Result<void> run_tray(const TrayCallbacks& callbacks) {
    const std::string tip = callbacks.tip ? callbacks.tip() : std::string();
    std::uint64_t token = 0;
    {
        auto w = sim::world();
        if (w->tray.fails) return base::Error("The system cannot create the window.");
        token = w->next_window_id++;
        w->tray.token = token;
        w->tray.icon_shown = true;
        ++w->tray.icon_adds;
        w->tray.tip = tip;
    }
    for (;;) {
        std::optional<sim::World::TrayEvent> event;
        {
            auto w = sim::world();
            // A fresh world (the next test) has no place for this tray.
            if (w->tray.token != token) return {};
            if (w->tray.quit) {
                w->tray.icon_shown = false;
                w->tray.token = 0;
                return {};
            }
            if (!w->tray.events.empty()) {
                event = w->tray.events.front();
                w->tray.events.erase(w->tray.events.begin());
            }
        }
        if (!event) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        using Kind = sim::World::TrayEvent::Kind;
        switch (event->kind) {
            case Kind::DoubleClick:
                if (callbacks.double_clicked) callbacks.double_clicked();
                break;
            case Kind::ChooseFromMenu: {
                auto labels = callbacks.menu_labels ? callbacks.menu_labels() : std::vector<std::string>{};
                sim::world()->tray.last_menu = labels;
                if (callbacks.menu_chosen) callbacks.menu_chosen(event->item);
                break;
            }
            case Kind::TaskbarCreated: {
                const std::string now = callbacks.tip ? callbacks.tip() : std::string();
                auto w = sim::world();
                w->tray.icon_shown = true;
                ++w->tray.icon_adds;
                w->tray.tip = now;
                break;
            }
            case Kind::SessionEnding:
                if (callbacks.session_ending) callbacks.session_ending();
                break;
        }
    }
}

void set_tray_tip(const std::string& tip) {
    auto w = sim::world();
    if (w->tray.token != 0) w->tray.tip = tip;
}

void quit_tray() {
    auto w = sim::world();
    if (w->tray.token != 0) w->tray.quit = true;
}

}  // namespace quill::platform
