#include "router/router_port.hpp"

#include "base/async/run_blocking.hpp"
#include "base/output.hpp"
#include "router/mapping_calls.hpp"
#include "router/process_mapping.hpp"
#include "state/public_state.hpp"


#include <fmt/format.h>

namespace quill::router {

namespace asio = boost::asio;
using base::async::run_blocking;

namespace {

std::optional<state::PortMapping> take_held(state::PublicState& state) {
    auto held = state::take(state.map);
    return std::exchange(*held, std::nullopt);
}

}  // namespace

asio::awaitable<base::Result<std::optional<state::PortMapping>>> add_mapping_task(
    state::TestCopy copy, std::optional<std::string> lan_address) {
    auto job = [copy = std::move(copy), lan = std::move(lan_address)]() -> std::optional<state::PortMapping> {
        if (!copy.router_ports || !lan) return std::nullopt;
        return add_port_mapping(*lan, MAPPED_PORT);
    };
    co_return co_await run_blocking(std::move(job));
}

asio::awaitable<base::Result<bool>> renew_mapping_task(state::PortMapping mapping) {
    auto job = [mapping = std::move(mapping)] { return renew_port_mapping(mapping); };
    co_return co_await run_blocking(std::move(job));
}

asio::awaitable<base::Result<bool>> delete_mapping_task(state::PortMapping mapping) {
    auto job = [mapping = std::move(mapping)] {
        return delete_port_mapping(mapping, Clock::now() + REQUEST_DEADLINE);
    };
    co_return co_await run_blocking(std::move(job));
}

asio::awaitable<base::Result<void>> remove_stale_mapping_task(state::TestCopy copy) {
    auto job = [copy = std::move(copy)] {
        if (copy.router_ports) remove_stale_mapping(MAPPED_PORT);
    };
    co_return co_await run_blocking(std::move(job));
}

asio::awaitable<void> open_router_port(std::shared_ptr<state::PublicState> state) {
    if (state::take(state->map)->has_value()) co_return;
    state::TestCopy copy = state::current_test_copy();
    std::optional<std::string> lan = local_lan_address();
    // GCC 12: awaited into a local, not in the condition
    auto added = co_await add_mapping_task(std::move(copy), std::move(lan));
    if (!added || !*added) {
        base::out_line("The router did not open a port. A direct connection will still be tried.");
        co_return;
    }
    state::PortMapping mapping = std::move(**added);
    base::out_line(fmt::format("The router opened UDP {} to {}.", MAPPED_PORT, mapping.external_ip));
    store_process_mapping(mapping);
    *state::take(state->map) = std::move(mapping);
}

asio::awaitable<void> close_router_port(std::shared_ptr<state::PublicState> state) {
    if (const state::TestCopy* copy = state::TEST_COPY.get(); copy != nullptr && !copy->router_ports) {
        take_held(*state);
        co_return;
    }
    std::optional<state::PortMapping> held = take_held(*state);
    std::optional<state::PortMapping> process_copy = take_process_mapping();
    std::optional<state::PortMapping> mapping = held ? std::move(held) : std::move(process_copy);
    if (!mapping) co_return;
    // GCC 12: awaited into a local, not in the condition
    auto deleted = co_await delete_mapping_task(std::move(*mapping));
    if (deleted && *deleted) base::out_line("The router port was closed.");
}

asio::awaitable<void> renew_mapping_loop(std::shared_ptr<state::PublicState> state,
                                         std::shared_ptr<base::async::SessionClock> clock,
                                         std::chrono::steady_clock::duration period) {
    for (;;) {
        co_await clock->sleep_until(clock->now() + period);
        if (state->active_sessions.load() == 0) continue;
        std::optional<state::PortMapping> held = *state::take(state->map);
        if (!held) continue;
        co_await renew_mapping_task(std::move(*held));
    }
}

}  // namespace quill::router
