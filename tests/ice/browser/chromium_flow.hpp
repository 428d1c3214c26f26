#pragma once
// The steps every test with Chromium as the controlling peer shares: reading its candidate lines, handing them to
// our agent, and running our controlled side of the checks as a task of its own.

#include "ice/agent/ice_agent.hpp"
#include "ice/candidate/candidate_line.hpp"
#include "support/chromium_peer.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/with_timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune::browser_test {

namespace asio = boost::asio;
namespace async = quill::base::async;
using ConnResult = Result<std::shared_ptr<PacketConn>>;

using quill::test::in;

struct HostLine {
    std::string address;  // an IP text, or a ".local" name
    bool udp = false;
};

// The host candidates among Chromium's "candidate:..." lines.
inline std::vector<HostLine> host_lines(const std::vector<std::string>& lines) {
    std::vector<HostLine> out;
    for (const auto& line : lines) {
        std::istringstream fields(line);
        std::string foundation, component, protocol, priority, address, port, typ, type;
        if (!(fields >> foundation >> component >> protocol >> priority >> address >> port >> typ >> type)) continue;
        if (type == "host") out.push_back({address, protocol == "udp"});
    }
    return out;
}

inline void add_chromium_candidates(IceAgent& agent, const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        auto parsed = ice_unmarshal_candidate(std::string_view(line).substr(std::string_view("candidate:").size()));
        // A candidate refused is left out, as in the program.
        if (parsed) (void)ice_add_remote_candidate(agent, *parsed);
    }
}

// Our controlled side of the checks, started as a task; `wait` gives its result.
class ControlledConnect {
public:
    ControlledConnect(async::Runtime& runtime, std::shared_ptr<IceAgent> agent, std::string remote_ufrag,
                      std::string remote_pwd) {
        auto [result_tx, result_rx] = async::make_channel<ConnResult>(1);
        auto [cancel_tx, cancel_rx] = async::make_channel<bool>(1);
        result_rx_.emplace(std::move(result_rx));
        cancel_tx_.emplace(std::move(cancel_tx));
        auto connect = [](std::shared_ptr<IceAgent> a, async::Receiver<bool> cancel, std::string u, std::string p,
                          async::Sender<ConnResult> out) -> asio::awaitable<void> {
            auto r = co_await ice_connect_controlled(*a, std::move(cancel), std::move(u), std::move(p));
            (void)out.try_send(std::move(r));  // a dropped one shows as the test's wait failing
        };
        asio::co_spawn(runtime.executor(),
                       connect(std::move(agent), std::move(cancel_rx), std::move(remote_ufrag), std::move(remote_pwd),
                               std::move(result_tx)),
                       asio::detached);
    }

    // Nothing when our agent selected no pair in time.
    std::optional<ConnResult> wait(async::Runtime& runtime, std::chrono::seconds limit) {
        auto got = runtime.block_on(async::with_timeout(result_rx_->receive(), limit));
        if (!got) return std::nullopt;
        return std::move(*got);
    }

private:
    std::optional<async::Receiver<ConnResult>> result_rx_;
    std::optional<async::Sender<bool>> cancel_tx_;  // held so the connect is never cancelled by a closed channel
};

}  // namespace kestrune::browser_test
