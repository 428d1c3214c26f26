// Gathering on the one port the router maps: the host sockets own that port. A server-reflexive query would open
// a socket of its own on the unspecified address and the same port, and where it bound first no host socket could
// bind at all; so no query runs there. With an ordinary range the queries run as before. Built in both test
// binaries: the Windows one runs it under Wine, whose bind rules are not Linux's.

#include "agent_test_support.hpp"

#include "ice/net/network.hpp"
#include "ice/net/udp_conn.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/stun/stun_message.hpp"

#include "base/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace kestrune::test {
namespace {

namespace asio = boost::asio;

// The system's sockets, with every bind the agent asks for written down.
class RecordingNetwork final : public NetworkAccess {
public:
    explicit RecordingNetwork(std::shared_ptr<NetworkAccess> inner) : inner_(std::move(inner)) {}

    asio::awaitable<std::vector<Interface>> interfaces() override { return inner_->interfaces(); }
    asio::awaitable<IoResult<std::shared_ptr<PacketConn>>> bind_udp(SocketAddress addr) override {
        {
            std::lock_guard lock(mutex_);
            binds_.push_back(addr);
        }
        return inner_->bind_udp(addr);
    }
    asio::awaitable<IoResult<std::vector<SocketAddress>>> resolve(std::string host, std::uint16_t port) override {
        return inner_->resolve(std::move(host), port);
    }

    std::vector<SocketAddress> binds() const {
        std::lock_guard lock(mutex_);
        return binds_;
    }

private:
    std::shared_ptr<NetworkAccess> inner_;
    mutable std::mutex mutex_;
    std::vector<SocketAddress> binds_;
};

// Answers every Binding request with the address it came from, until its socket is closed.
asio::awaitable<void> answer_bindings(std::shared_ptr<UdpConn> server) {
    std::vector<std::uint8_t> buf(1500);
    for (;;) {
        auto got = co_await server->recv_from(buf);
        if (!got) co_return;
        auto request = stun::Message::decode(quill::base::ByteView(buf.data(), got->count));
        if (!request) continue;
        stun::MessageBuilder reply(stun::MessageType{stun::method::BINDING, stun::StunClass::SuccessResponse},
                                   request->transaction_id());
        reply.add_xor_address(stun::attr::XOR_MAPPED_ADDRESS, got->source);
        auto built = reply.build();
        if (!built) continue;
        auto sent = co_await server->send_to(built->bytes(), got->source);
        (void)sent;  // a lost datagram shows as the test's wait failing
    }
}

struct Gathered {
    std::vector<SocketAddress> binds;
    std::vector<std::string> candidates;  // "type address:port"
};

// One agent gathering host and server-reflexive candidates on 127.0.0.1 within `range`, against a responder.
Gathered gather_in(UdpNetwork range, std::uint16_t* chosen_port) {
    Gathered out;
    async::Runtime runtime;
    runtime.block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = UdpConn::bind(ex, SocketAddress{*IpAddress::parse("127.0.0.1"), 0});
        CO_ASSERT(server, server.error().message);
        asio::co_spawn(ex, answer_bindings(*server), asio::detached);
        // A one-port range takes a port that was free a moment ago.
        if (range.port_min == 1) {
            auto probe = UdpConn::bind(ex, SocketAddress{*IpAddress::parse("127.0.0.1"), 0});
            CO_ASSERT(probe, probe.error().message);
            const std::uint16_t port = (*probe)->local_addr()->port;
            auto closed = co_await (*probe)->close();
            (void)closed;  // it goes with the test either way
            range = UdpNetwork{port, port};
            *chosen_port = port;
        }

        auto network = std::make_shared<RecordingNetwork>(make_os_network(ex));
        IceAgentConfig config = loopback_config();
        config.network_types = {NetworkType::Udp4};
        config.candidate_types = {CandidateType::Host, CandidateType::ServerReflexive};
        config.udp_network = range;
        config.network_access = network;
        auto url = ice_url_parse("stun:127.0.0.1:" + std::to_string((*server)->local_addr()->port));
        CO_ASSERT(url, url.error().text());
        config.server_urls = {*url};

        auto made = co_await ice_agent_new(std::move(config));
        CO_ASSERT(made, made.error().text());
        auto events = std::make_shared<Events>();
        record(**made, events);
        EXPECT_TRUE(ice_agent_gather_candidates(**made));
        const bool done = co_await events->wait_gathered();
        EXPECT_TRUE(done) << "gathering did not complete";
        for (const auto& c : events->gathered()) {
            out.candidates.push_back(std::string(candidate_type_name(c->candidate_type())) + " " + c->address() +
                                     ":" + std::to_string(c->port()));
        }
        out.binds = network->binds();
        auto closed = co_await ice_agent_close(**made);
        EXPECT_TRUE(closed);
        const bool ended = co_await all_tasks_ended(**made);
        EXPECT_TRUE(ended);
        auto server_closed = co_await (*server)->close();
        (void)server_closed;  // it goes with the test either way
    }());
    return out;
}

bool binds_unspecified(const std::vector<SocketAddress>& binds) {
    for (const auto& b : binds)
        if (b.ip.is_unspecified()) return true;
    return false;
}

TEST(SinglePortGather, TheOnePortIsLeftToTheHostSockets) {
    std::uint16_t port = 0;
    const Gathered one_port = gather_in(UdpNetwork{1, 1}, &port);
    ASSERT_NE(port, 0);
    EXPECT_EQ(one_port.candidates, std::vector<std::string>{"host 127.0.0.1:" + std::to_string(port)});
    EXPECT_FALSE(binds_unspecified(one_port.binds)) << "a query socket was bound on the host sockets' port";

    // Any port at all: the query runs on a socket of its own and gives its candidate.
    const Gathered open = gather_in(UdpNetwork{}, &port);
    EXPECT_TRUE(binds_unspecified(open.binds));
    std::size_t srflx = 0;
    for (const auto& c : open.candidates) srflx += c.starts_with("srflx 127.0.0.1:") ? 1 : 0;
    EXPECT_EQ(srflx, 1u) << ::testing::PrintToString(open.candidates);
}

}  // namespace
}  // namespace kestrune::test
