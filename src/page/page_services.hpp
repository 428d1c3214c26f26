#pragma once
// What the local page calls in the modules around it, as one record. The composition root fills it and hands it
// to start_local_page; tests pass their own. A module that is not part of this build yet keeps the named default
// its field starts with.

#include "base/http/message.hpp"
#include "base/http/websocket.hpp"
#include "state/test_copy.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quill::door {
class RunningDoor;
}
namespace quill::state {
struct PublicState;
}

namespace quill::page {

// Restarts or stops the program door to match the saved switches (after a successful save of the settings).
using RestartProgramDoor = std::function<boost::asio::awaitable<void>(std::shared_ptr<state::PublicState>)>;
// The port a running program door listens on, or none.
using DoorPort = std::function<std::optional<std::uint16_t>(const door::RunningDoor&)>;
// Switches software video on or off, with the OpenH264 download it may start. Called with the saved value after
// every successful save of the settings.
using SetSoftwareVideo = std::function<void(bool)>;
// The test viewer's view of this computer's own addresses: whether an address is one of them.
using IsLocalAddress = std::function<bool(const base::http::SocketAddress&)>;
// Told of every source a test copy's page refused.
using ReportDroppedSource = std::function<void(const base::http::SocketAddress&)>;
// The test viewer's signalling behind a test copy's /watch/signal, given the upgraded socket.
using WatchSignalling = std::function<boost::asio::awaitable<void>(std::shared_ptr<base::http::WebSocket>,
                                                                   std::shared_ptr<state::PublicState>)>;

// The defaults of the modules this build does not have: no door to restart and no port to show, no software
// video to switch, and no address set of the test viewer (so a test copy's page takes only loopback).
boost::asio::awaitable<void> no_program_door(std::shared_ptr<state::PublicState> state);
std::optional<std::uint16_t> no_door_port(const door::RunningDoor& door);
void no_software_video(bool on);
bool no_local_addresses(const base::http::SocketAddress& source);
// Without the test viewer the socket is closed at once.
boost::asio::awaitable<void> no_test_viewer(std::shared_ptr<base::http::WebSocket> socket,
                                            std::shared_ptr<state::PublicState> state);

// Whether a refused source is to be logged now: at most once a second per address. What it remembers stays
// bounded: past MAX_REMEMBERED addresses the ones logged a second or more ago are forgotten, and while every
// remembered one is younger a new address is not logged (a flood from many addresses is not logged line by line).
class DroppedSourceLog {
public:
    static constexpr std::size_t MAX_REMEMBERED = 64;
    static constexpr std::chrono::seconds WINDOW{1};

    bool should_log(const std::string& ip, std::chrono::steady_clock::time_point now);
    std::size_t remembered() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_logged_;
};

// The packet-source filter's default report: "Quillrest test viewer: dropped a packet from <address>" on standard
// error, through a log of its own.
ReportDroppedSource log_dropped_sources();

struct PageServices {
    // How this copy runs: a test copy's page has the watch routes and checks its sources; its port. A normal
    // copy unless the main run hands the copy it checked.
    state::TestCopy copy;
    // The program door is not part of this build.
    RestartProgramDoor restart_program_door = no_program_door;
    DoorPort door_port = no_door_port;
    // Switches nothing; the main run gives the video module's switch.
    SetSoftwareVideo set_software_video = no_software_video;
    // The test viewer is not part of this build: no address set, and refused sources are only logged.
    IsLocalAddress is_local_address = no_local_addresses;
    ReportDroppedSource report_dropped_source = log_dropped_sources();
    WatchSignalling watch_signalling = no_test_viewer;
};

using ServicesPtr = std::shared_ptr<const PageServices>;

// Whether a connection's source address may reach a test copy's page: loopback, or one of this computer's own
// addresses. A refused one is reported.
bool page_source_allowed(const PageServices& services, const base::http::SocketAddress& source);

}  // namespace quill::page
