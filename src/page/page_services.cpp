#include "page/page_services.hpp"

#include "base/output.hpp"


namespace quill::page {

boost::asio::awaitable<void> no_program_door(std::shared_ptr<state::PublicState>) { co_return; }

std::optional<std::uint16_t> no_door_port(const door::RunningDoor&) { return std::nullopt; }

void no_software_video(bool) {}

bool no_local_addresses(const base::http::SocketAddress&) { return false; }

boost::asio::awaitable<void> no_test_viewer(std::shared_ptr<base::http::WebSocket> socket,
                                            std::shared_ptr<state::PublicState>) {
    (void)co_await socket->close();  // the socket is refused either way
}

bool DroppedSourceLog::should_log(const std::string& ip, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (auto known = last_logged_.find(ip); known != last_logged_.end()) {
        if (now - known->second < WINDOW) return false;
        known->second = now;
        return true;
    }
    if (last_logged_.size() >= MAX_REMEMBERED) {
        std::erase_if(last_logged_, [&](const auto& entry) { return now - entry.second >= WINDOW; });
        if (last_logged_.size() >= MAX_REMEMBERED) return false;
    }
    last_logged_.emplace(ip, now);
    return true;
}

std::size_t DroppedSourceLog::remembered() const {
    std::lock_guard lock(mutex_);
    return last_logged_.size();
}

ReportDroppedSource log_dropped_sources() {
    auto log = std::make_shared<DroppedSourceLog>();
    return [log](const base::http::SocketAddress& source) {
        if (log->should_log(source.ip, std::chrono::steady_clock::now()))
            base::err_line("Quillrest test viewer: dropped a packet from " + source.ip);
    };
}

bool page_source_allowed(const PageServices& services, const base::http::SocketAddress& source) {
    if (base::http::is_loopback_address(source) || services.is_local_address(source)) return true;
    services.report_dropped_source(source);
    return false;
}

}  // namespace quill::page
