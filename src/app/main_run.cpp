#include "app/main_run.hpp"

#include "app/tray_menu.hpp"

#include "actions/caret_watch.hpp"
#include "actions/element_actions.hpp"
#include "actions/program_windows.hpp"
#include "actions/website_actions.hpp"
#include "door/agent_registry.hpp"
#include "door/program_door.hpp"
#include "door/rate_limiter.hpp"
#include "input/input_lock.hpp"
#include "input/input_watch.hpp"
#include "input/locked_actions.hpp"

#include "page/page_routes.hpp"
#include "page/page_server.hpp"
#include "page/page_services.hpp"
#include "peer/peer_session.hpp"
#include "peer/test_viewer.hpp"
#include "peer/test_viewer_signalling.hpp"
#include "platform/network.hpp"
#include "router/process_mapping.hpp"
#include "router/router_port.hpp"
#include "shell/tray.hpp"
#include "site/connect_loop.hpp"
#include "site/sign_in_wait.hpp"
#include "site/update.hpp"
#include "site/viewer_session.hpp"
#include "state/page_url.hpp"
#include "state/public_state.hpp"
#include "state/sealed_file.hpp"
#include "state/sign_in_state.hpp"
#include "state/test_copy.hpp"
#include "state/watch_values.hpp"
#include "video/session_helper.hpp"
#include "video/software_video.hpp"

#include "base/async/close_signal.hpp"
#include "base/output.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

namespace quill::app {

namespace asio = boost::asio;

namespace {

// The objects the program has one of: the input watch, the input lock on it, the locked input operations on the
// lock, the door's agents with their cursors, its rate table and the turns of its restarts, the stored UI listing
// that the website's actions and the element actions share, the last snapshot, and the addresses a test copy's
// page and viewer sessions are confined to. Made once by the main
// run and handed down; never destroyed, since detached threads (the watch's among them) and the door's jobs use
// them until the process ends. The lock is made on the watch before the watch starts, so that it hears real input
// from the first event on.
struct DeskInstances {
    input::InputWatch watch{base::async::steady_clock()};
    input::InputLock lock{watch, base::async::steady_clock()};
    input::LockedActions actions{lock, input::first_screen_rect};
    door::AgentRegistry registry;
    door::RateLimiter limiter;
    base::async::AsyncMutex door_restarts;
    std::shared_ptr<actions::StoredUiTree> ui_tree = std::make_shared<actions::StoredUiTree>(base::async::steady_clock());
    std::shared_ptr<actions::SnapshotMemory> snapshots = std::make_shared<actions::SnapshotMemory>();
    std::shared_ptr<peer::TestViewerAddresses> test_addresses = std::make_shared<peer::TestViewerAddresses>();

    door::DoorServices door_services() {
        return door::DoorServices{&registry, &limiter, &actions, &lock, &door_restarts};
    }
};

// The bridge behind a test copy's /watch/signal, its sessions begun by `start` (none: the socket is closed).
page::WatchSignalling watch_bridge(peer::StartTestViewerSession start) {
    return [start = std::move(start)](std::shared_ptr<base::http::WebSocket> socket,
                                      std::shared_ptr<state::PublicState> state) {
        return peer::test_viewer_signalling(start, std::move(socket), std::move(state));
    };
}

// The page's services with the modules this build has.
page::PageServices with_software_video(DeskInstances& desk) {
    page::PageServices services;
    services.set_software_video = video::set_software_video;
    services.restart_program_door = [door = desk.door_services()](std::shared_ptr<state::PublicState> state) {
        return door::restart_program_door(std::move(state), door);
    };
    services.door_port = door::door_port;
    // A test copy's page takes this computer's own addresses and shares the ICE agent's drop log.
    services.is_local_address = [addresses = desk.test_addresses](const base::http::SocketAddress& source) {
        boost::system::error_code ec;
        const auto ip = asio::ip::make_address(source.ip, ec);
        const auto set = addresses->local_address_set();
        return !ec && set && peer::is_local_address(true, ip, set.get());
    };
    services.report_dropped_source = [addresses = desk.test_addresses](const base::http::SocketAddress& source) {
        boost::system::error_code ec;
        const auto ip = asio::ip::make_address(source.ip, ec);
        // The call prints the drop's line; the verdict is not needed here.
        (void)addresses->allow_source_address(ec ? std::nullopt : std::optional(ip));
    };
    // A test copy's start of the viewer sessions comes in with the test viewer's start.
    services.watch_signalling = watch_bridge(nullptr);
    return services;
}

// The website's desktop-action requests run on these services.
site::ActionRequestHandler website_actions(actions::SharedActionServices services) {
    return [services](std::chrono::steady_clock::time_point arrival, nlohmann::json request,
                      state::TextSender outbox, std::shared_ptr<state::PublicState> state) {
        return actions::handle_action_request(services, arrival, std::move(request), std::move(outbox),
                                              std::move(state));
    };
}

// What a peer session calls above it: the caret watch, the program windows and their focus, the agents' cursors;
// and the program's input lock, which a viewer's input goes through.
peer::PeerServices peer_services(DeskInstances& desk) {
    peer::PeerServices services;
    services.input_lock = &desk.lock;
    services.test_addresses = desk.test_addresses;
    services.start_caret_watch = [](std::shared_ptr<std::atomic<bool>> session_closed) {
        auto watch = std::make_shared<actions::CaretWatch>(actions::start_caret_watch(std::move(session_closed)));
        peer::CaretWatchHandle handle;
        handle.message = [watch](std::uint64_t& last) { return actions::caret_message(*watch->state, last); };
        handle.stop = [watch] { actions::stop_caret_watch(*watch); };
        return handle;
    };
    services.agent_cursors_message = [&registry = desk.registry] {
        auto message = registry.agent_cursors_message();
        return peer::AgentsText{std::move(message.text), message.change_count, message.any_cursor};
    };
    services.wins_message = actions::wins_message;
    services.focus_window = [](std::int64_t window) { actions::focus_window(static_cast<platform::WindowId>(window)); };
    return services;
}

// Each viewer the website engages gets a real peer session.
site::ConnectLoopOptions with_peer_sessions(DeskInstances& desk) {
    site::ConnectLoopOptions options;
    options.session.peer_session_runner = [services = peer_services(desk)](state::PeerSessionSettings settings) {
        return peer::run_peer_session(services, std::move(settings));
    };
    auto action_services = std::make_shared<actions::ActionServices>();
    action_services->locked = [&actions = desk.actions]() -> input::LockedActions& { return actions; };
    action_services->ui_tree = desk.ui_tree;
    action_services->snapshots = desk.snapshots;
    options.session.action_request_handler = website_actions(std::move(action_services));
    return options;
}

// What the main run hands each module: the page's services, the connect loop's options (with the website
// session's), the update task's exit hooks and the tray's sharing switch. Every module this build does not have
// yet is the named default that its field starts with in the record's definition.
// The self-update ends the input hooks and a capture helper once the new program has started.
site::UpdateExitHooks with_session_helper_stop(input::InputWatch& watch) {
    site::UpdateExitHooks hooks;
    hooks.stop_session_helper = video::stop_session_helper;
    hooks.stop_input_hooks = [&watch] { watch.stop_hooks(); };
    return hooks;
}

struct ProgramServices {
    page::PageServices page;
    site::ConnectLoopOptions connect_loop;
    site::UpdateExitHooks update_exit;
    SharingSwitch switch_sharing = page::set_sharing;
};

ProgramServices program_services(DeskInstances& desk) {
    return ProgramServices{with_software_video(desk), with_peer_sessions(desk),
                           with_session_helper_stop(desk.watch), page::set_sharing};
}

void print_status_lines(const state::Saved& saved) {
    base::out_line("Quillrest build " + std::to_string(state::PROGRAM_BUILD));
    base::out_line("Computer: " + saved.name);
    base::out_line("Website: " + saved.site);
    base::out_line(saved.updates ? "Update checks are on. Turn them off at " + state::page_url()
                                 : std::string("Update checks are off."));
    base::out_line(saved.relay ? "A relay is allowed when a direct connection fails."
                               : "Relay is off. Only a direct connection will be tried.");
    base::out_line(saved.upnp ? "A router port will be opened while someone is connected."
                              : "A router port will not be opened.");
}

// The first run opens the page whatever the sign-in; later runs only while no website token is saved.
bool page_wanted(state::PublicState& state) {
    auto saved = state::lock_saved(state);
    if (!saved->opened_page) {
        saved->opened_page = true;
        (void)state::save_sign_in_state(*saved);  // a failed save keeps the change for this run only
        return true;
    }
    return saved->token.empty();
}

// A test copy that runs no website loop stays here: the process lives on through its tasks and threads.
asio::awaitable<void> stay_pending() {
    base::async::CloseSignal never;
    co_await never.wait();
}

// The test viewer's start: every address of this computer, the LAN report, the stored set with the packet hook,
// the address watch. Its sessions start through the website side's viewer-session start (peer sits below it),
// handed to the page's bridge before the page is served.
void start_test_viewer(const asio::any_io_executor& executor, site::PeerSessionRunner runner,
                       std::shared_ptr<peer::TestViewerAddresses> test_addresses, page::PageServices& page) {
    page.watch_signalling = watch_bridge([runner](asio::any_io_executor on, state::TextSender outbox) {
        auto handle = std::make_shared<site::ViewerSessionHandle>(site::start_viewer_session(
            std::move(on), runner, std::nullopt, std::move(outbox), "watch", false, {}, true));
        return peer::TestViewerInbound(handle, &handle->inbound());
    });
    std::vector<asio::ip::address> addresses;
    for (const auto& adapter : platform::adapter_addresses()) {
        boost::system::error_code ec;
        const auto ip = asio::ip::make_address(adapter.address, ec);
        if (!ec && std::find(addresses.begin(), addresses.end(), ip) == addresses.end()) addresses.push_back(ip);
    }
    test_addresses->report_lan_bind(addresses);
    test_addresses->store_local_addresses(peer::LocalAddressSet(addresses.begin(), addresses.end()));
    asio::co_spawn(executor, peer::address_watch_loop(std::move(test_addresses)), asio::detached);
    base::err_line("Quillrest test viewer: accepting packets from this computer only");
    base::err_line("Quillrest test viewer: a firewall prompt may appear for this test copy. It is left for acceptance.");
}

}  // namespace

asio::awaitable<base::Result<void>> run_public_mode() {
    auto executor = co_await asio::this_coro::executor;

    auto checked = state::check_test_copy_env();
    if (!checked) co_return checked.error();
    const state::TestCopy copy = *checked;
    state::TEST_COPY.set(copy);
    if (copy.config_dir) {
        std::error_code ec;
        std::filesystem::create_directories(*copy.config_dir, ec);
        if (ec) co_return base::Error::from_os(ec);
    }
    static DeskInstances& desk = *new DeskInstances();
    if (!copy.test_copy) {
        site::remove_update_leftover();
        input::start_input_watch(desk.watch);
    }

    std::shared_ptr<state::PublicState> state = state::make_public_state(state::load_sign_in_state());
    ProgramServices services = program_services(desk);
    services.page.copy = copy;

    if (copy.test_copy) {
        auto written = state::write_watch_files(*copy.config_dir);
        if (!written) co_return written.error();
    }

    if (copy.router_ports) {
        (void)router::install_router_close_handler();  // without the handler the mapping is removed at the next start
        auto stale = co_await router::remove_stale_mapping_task(copy);
        (void)stale;  // a mapping left over is tried again at the next start
        asio::co_spawn(executor, router::renew_mapping_loop(state), asio::detached);
    }

    {
        auto saved = state::lock_saved(*state);
        // A failed save keeps the change for this run only.
        if (state::refresh_reported_name(*saved)) (void)state::save_sign_in_file(state::sign_in_file_path(), *saved);
        print_status_lines(*saved);
        services.page.set_software_video(saved->software_video);
    }

    // The program door opens (or stays closed) to match the saved switches before the tray and the page.
    door::register_agent_cursor_overlays(desk.registry);
    // Input's locked UI operations reach the element actions (input sits below them).
    actions::register_element_actions(desk.actions, *desk.ui_tree);
    // The window picture asks the desktop actions whether its window is a program window (video sits below them).
    actions::register_program_window_check();
    // GCC 12: named before the co_await, not built inside it
    auto door_start = services.page.restart_program_door(state);
    co_await std::move(door_start);

    if (copy.tray) {
        auto [sender, receiver] = shell::make_tray_channel();
        {
            auto saved = state::lock_saved(*state);
            // The router port closes before the user's session ends, when this copy opens one.
            std::function<void()> session_ending;
            if (copy.router_ports) session_ending = router::delete_mapping_at_exit;
            shell::start_tray(std::move(sender), saved->sharing, std::move(session_ending));
        }
        asio::co_spawn(executor, tray_menu_loop(std::move(receiver), state, services.switch_sharing, services.update_exit.stop_input_hooks), asio::detached);
    }

    // The test viewer's sessions run as the website's viewers do.
    if (copy.test_copy) {
        start_test_viewer(executor, services.connect_loop.session.peer_session_runner, desk.test_addresses,
                          services.page);
    }

    // The local page: its routes behind the guard, bound on 127.0.0.1. A failed bind ends the run; it is served
    // for the life of the process.
    // GCC 12: named before the co_await, not built inside it
    auto page_start = page::start_local_page(state, services.page, base::async::CloseSignal());
    auto page_bound = co_await std::move(page_start);
    if (!page_bound) co_return page_bound.error();

    if (copy.update_checks) {
        asio::co_spawn(executor, site::check_for_update(state, services.update_exit), asio::detached);
    }

    if (page_wanted(*state) && copy.open_page) site::open_in_browser(state::page_url());

    if (copy.website_loop) {
        const bool signed_in = !state::lock_saved(*state)->token.empty();
        if (signed_in) {
            base::out_line("This computer is signed in.");
        } else {
            auto waited = co_await site::sign_in_in_browser(state, false);
            if (!waited) co_return waited.error();
        }
    }

    base::out_line("Quillrest is running. Open it from the tray icon, or at " + state::page_url() + ".");
    asio::co_spawn(executor, quit_public_mode(state, services.update_exit.stop_input_hooks), asio::detached);

    if (!state::current_test_copy().website_loop) {
        co_await stay_pending();
        co_return base::Result<void>{};
    }
    // GCC 12: named before the co_await, not built inside it
    auto connect_loop = site::run_connect_loop(state, services.connect_loop);
    co_return co_await std::move(connect_loop);
}

}  // namespace quill::app
