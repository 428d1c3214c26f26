#include "page/page_hooks.hpp"

#include "base/output.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace quill::page {
namespace {

struct Hooks {
    RestartProgramDoor restart_door;
    SetSoftwareVideo software_video;
    IsLocalAddress local_address;
    ReportDroppedSource dropped_source;
};

std::mutex hooks_mutex;
Hooks hooks;

Hooks current_hooks() {
    std::lock_guard lock(hooks_mutex);
    return hooks;
}

// Logs a refused source at most once a second per address.
void report_dropped_source_default(const base::http::SocketAddress& source) {
    static std::mutex mutex;
    static std::map<std::string, std::chrono::steady_clock::time_point> last_report;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex);
        auto [it, added] = last_report.try_emplace(source.ip, now);
        if (!added) {
            if (now - it->second < std::chrono::seconds(1)) return;
            it->second = now;
        }
    }
    base::err_line("Quillrest test viewer: dropped a packet from " + source.ip);
}

}  // namespace

void register_restart_program_door(RestartProgramDoor restart) {
    std::lock_guard lock(hooks_mutex);
    hooks.restart_door = std::move(restart);
}

boost::asio::awaitable<void> restart_program_door(std::shared_ptr<state::PublicState> state) {
    RestartProgramDoor restart = current_hooks().restart_door;
    if (!restart) co_return;
    auto restarted = restart(std::move(state));
    co_await std::move(restarted);
}

void register_set_software_video(SetSoftwareVideo set) {
    std::lock_guard lock(hooks_mutex);
    hooks.software_video = std::move(set);
}

void set_software_video(bool on) {
    if (auto set = current_hooks().software_video) set(on);
}

void register_local_address_test(IsLocalAddress test) {
    std::lock_guard lock(hooks_mutex);
    hooks.local_address = std::move(test);
}

void register_dropped_source_report(ReportDroppedSource report) {
    std::lock_guard lock(hooks_mutex);
    hooks.dropped_source = std::move(report);
}

bool page_source_allowed(const base::http::SocketAddress& source) {
    const Hooks now = current_hooks();
    const bool allowed = now.local_address ? (base::http::is_loopback_address(source) || now.local_address(source))
                                           : base::http::is_loopback_address(source);
    if (allowed) return true;
    if (now.dropped_source) {
        now.dropped_source(source);
    } else {
        report_dropped_source_default(source);
    }
    return false;
}

void reset_page_hooks() {
    std::lock_guard lock(hooks_mutex);
    hooks = Hooks{};
}

}  // namespace quill::page
