#include "site/viewer_session.hpp"

#include "site/ice_servers.hpp"

#include "base/async/on_strand.hpp"
#include "base/json/write.hpp"
#include "base/output.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <nlohmann/json.hpp>

namespace quill::site {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> run_until_stopped(PeerSessionRunner runner, state::PeerSessionSettings settings,
                                        base::async::CloseSignal stop) {
    using namespace asio::experimental::awaitable_operators;
    auto session = runner(std::move(settings));
    auto stopped = stop.wait();
    // GCC 12: named before the co_await, not built inside it
    auto race = std::move(session) || std::move(stopped);
    auto ended = co_await std::move(race);
    // A session stopped through its handle prints nothing.
    if (ended.index() == 0) {
        const auto& result = std::get<0>(ended);
        if (!result) base::err_line("Quillrest session: " + result.error().message());
    }
}

// The body of a peer session's task: its end, and any error it ended with, is printed here.
asio::awaitable<void> run_session_task(PeerSessionRunner runner, state::PeerSessionSettings settings,
                                       base::async::CloseSignal stop) {
    try {
        co_await run_until_stopped(std::move(runner), std::move(settings), std::move(stop));
    } catch (const std::exception& e) {
        base::err_line(std::string("Quillrest session: ") + e.what());
    }
}

}  // namespace

asio::awaitable<base::Result<void>> drop_signalling(state::PeerSessionSettings settings) {
    for (;;) {
        // GCC 12: awaited into a local, not in the condition
        auto got = co_await settings.inbound.receive();
        if (!got) break;
    }
    co_return base::Result<void>{};
}

ViewerSessionHandle::ViewerSessionHandle(state::TextSender inbound, base::async::CloseSignal task)
    : inbound_(std::move(inbound)), task_(std::move(task)) {}

ViewerSessionHandle::ViewerSessionHandle(ViewerSessionHandle&& other) noexcept
    : inbound_(std::move(other.inbound_)), task_(std::move(other.task_)) {
    other.inbound_.reset();
    other.task_.reset();
}

ViewerSessionHandle& ViewerSessionHandle::operator=(ViewerSessionHandle&& other) noexcept {
    if (this != &other) {
        stop();
        inbound_ = std::move(other.inbound_);
        task_ = std::move(other.task_);
        other.inbound_.reset();
        other.task_.reset();
    }
    return *this;
}

ViewerSessionHandle::~ViewerSessionHandle() { stop(); }

void ViewerSessionHandle::stop() {
    // The task first, then the queue: a session must not take the closed queue for a normal end.
    if (task_) task_->close();
    task_.reset();
    inbound_.reset();
}

state::PeerSessionSettings make_peer_session_settings(const std::optional<state::PortMapping>& mapping,
                                                      bool relay_allowed, std::vector<state::IceServer> relay_servers,
                                                      bool test_mode, state::TextReceiver inbound,
                                                      state::TextSender outbound) {
    state::PeerSessionSettings settings{
        .stun_urls = default_ice_servers(),
        .mapping_mode = state::MappingMode::test_only,
        .udp_port = 0,
        .external_address = std::nullopt,
        .relay_allowed = false,
        .relay_servers = std::move(relay_servers),
        .inbound = std::move(inbound),
        .outbound = std::move(outbound),
        .test_mode = test_mode,
    };
    if (!test_mode) {
        settings.relay_allowed = relay_allowed;
        if (mapping) {
            settings.mapping_mode = state::MappingMode::router_forwards;
            settings.udp_port = MAPPED_UDP_PORT;
            settings.external_address = mapping->external_ip;
        } else {
            settings.mapping_mode = state::MappingMode::unmapped;
        }
    }
    return settings;
}

ViewerSessionHandle start_viewer_session(asio::any_io_executor executor, PeerSessionRunner runner,
                                         const std::optional<state::PortMapping>& mapping, state::TextSender outbox,
                                         const std::string& viewer, bool relay_allowed,
                                         std::vector<state::IceServer> relay_servers, bool test_mode) {
    auto [inbound_tx, inbound_rx] = state::make_text_queue();
    auto [outbound_tx, outbound_rx] = state::make_text_queue();
    asio::co_spawn(executor, tag_viewer_messages(viewer, std::move(outbound_rx), std::move(outbox)), asio::detached);

    auto settings = make_peer_session_settings(mapping, relay_allowed, std::move(relay_servers), test_mode,
                                               std::move(inbound_rx), std::move(outbound_tx));
    base::async::CloseSignal stop;
    // The race of the session and its stop needs a strand of its own.
    base::async::spawn_on_strand(asio::make_strand(executor), run_session_task, std::move(runner),
                                 std::move(settings), stop);
    return ViewerSessionHandle(std::move(inbound_tx), std::move(stop));
}

asio::awaitable<void> tag_viewer_messages(std::string viewer, state::TextReceiver outbound, state::TextSender outbox) {
    for (;;) {
        auto text = co_await outbound.receive();
        if (!text) co_return;
        if (!outbox.try_send(tag_viewer_text(*text, viewer))) co_return;
    }
}

}  // namespace quill::site
