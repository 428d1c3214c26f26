// A prepared UDP socket keeps receiving after one of its datagrams met a closed port. On Windows an unprepared
// one fails its next receive with a connection reset instead.

#include "platform/udp_socket.hpp"

#include "../support/wine.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace quill::platform {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

udp::endpoint loopback(unsigned short port = 0) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// A port on which nothing listens: bound once, then given back.
unsigned short closed_port(asio::io_context& io) {
    udp::socket probe(io, loopback());
    const auto port = probe.local_endpoint().port();
    probe.close();
    return port;
}

// Sends a datagram from `socket` to a closed port, then one from a live sender to `socket`, and gives what the
// socket's next receive says: the live datagram's text, or the error.
std::string receive_after_unreachable(asio::io_context& io, udp::socket& socket) {
    const std::array<char, 4> lost{'l', 'o', 's', 't'};
    socket.send_to(asio::buffer(lost), loopback(closed_port(io)));
    udp::socket sender(io, loopback());
    const std::string live = "live";
    sender.send_to(asio::buffer(live), socket.local_endpoint());
    std::array<char, 64> buf{};
    udp::endpoint from;
    boost::system::error_code ec;
    const auto n = socket.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return "error: " + ec.message();
    return std::string(buf.data(), n);
}

TEST(UdpSocket, APreparedSocketStillReceivesAfterAPortUnreachable) {
    asio::io_context io;
    udp::socket plain(io, loopback());
    [[maybe_unused]] const std::string baseline = receive_after_unreachable(io, plain);  // read on Windows only
#ifdef _WIN32
    // Windows fails the plain socket's next receive; Wine, like the simulated socket, does not, and there the test
    // shows only that the prepared socket receives on.
    if (!::quill::test::running_under_wine()) {
        EXPECT_NE(baseline, "live") << "the port-unreachable went unseen";
    }
#endif

    udp::socket prepared(io);
    prepared.open(udp::v4());
    ASSERT_EQ(prepare_udp_socket(static_cast<std::intptr_t>(prepared.native_handle())), 0u);
    prepared.bind(loopback());
    EXPECT_EQ(receive_after_unreachable(io, prepared), "live");
    // A second round: the switch stays off.
    EXPECT_EQ(receive_after_unreachable(io, prepared), "live");
}

}  // namespace
}  // namespace quill::platform
