#pragma once
// A TURN server reached over TLS ("turns" over TCP), seen as a packet connection: each send writes one STUN or
// ChannelData message to the stream, each receive gives one whole message cut out of the stream by its length.
// Every few seconds a send reports the rate it has sent at on standard error, which start-up sends to the log.
//
// relay_tls_connect() opens it: the host's addresses (IPv4 first), one TCP attempt each with a deadline, the TLS
// handshake against the compiled-in roots for the host's name, and progress lines on standard error.

#include "ice/net/packet_conn.hpp"

#include "base/async/session_clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace kestrune {

inline constexpr auto RELAY_REPORT_INTERVAL = std::chrono::seconds(5);
inline constexpr auto RELAY_CONNECT_WAIT = std::chrono::seconds(5);
// A relay that takes the TCP connection and never finishes the handshake must not hold gathering for ever.
inline constexpr auto RELAY_HANDSHAKE_WAIT = std::chrono::seconds(10);
// The close sends close_notify and waits this long for the server's before it drops the connection.
inline constexpr auto RELAY_SHUTDOWN_WAIT = std::chrono::seconds(1);

inline constexpr std::string_view RELAY_CLOSED_TEXT = "relay closed";
inline constexpr std::string_view RELAY_TIMED_OUT_TEXT = "relay timed out";
inline constexpr std::string_view RELAY_NOT_RESOLVED_TEXT = "relay address did not resolve";
inline constexpr std::string_view RELAY_NOT_REACHED_TEXT = "relay was not reached";

// A fresh TLS client configuration for one relay connection: TLS 1.2 and 1.3, the compiled-in roots (and the
// anchors tests add), no client certificate, no ALPN.
IoResult<std::shared_ptr<boost::asio::ssl::context>> relay_tls_client_config();

// The rate line a send writes when `elapsed` since the last line is at least RELAY_REPORT_INTERVAL, with `bytes`
// sent since then: "Quillrest relay sent <kbit/s> kbit/s over <whole seconds> s". Nothing before the interval.
std::optional<std::string> relay_rate_line(std::chrono::steady_clock::duration elapsed, std::uint64_t bytes);

class RelayTlsConn final : public PacketConn {
public:
    struct Impl;
    explicit RelayTlsConn(std::unique_ptr<Impl> impl);
    ~RelayTlsConn() override;

    boost::asio::awaitable<IoResult<void>> connect(SocketAddress addr) override;
    boost::asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buf) override;
    // One whole message: a shorter buffer gets its first bytes and the rest of that message is dropped. The end of
    // the stream is UnexpectedEof RELAY_CLOSED_TEXT; a first byte that is neither STUN nor ChannelData, or a
    // length past 65535, fails with "relay framing" now and on every later call.
    boost::asio::awaitable<IoResult<RecvFrom>> recv_from(std::span<std::uint8_t> buf) override;
    boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> buf) override;
    // Writes the whole message; the address is ignored (there is only the relay).
    boost::asio::awaitable<IoResult<std::size_t>> send_to(std::span<const std::uint8_t> buf,
                                                         SocketAddress target) override;
    IoResult<SocketAddress> local_addr() const override;
    std::optional<SocketAddress> remote_addr() const override;
    // Wakes a waiting receive, shuts TLS down within RELAY_SHUTDOWN_WAIT and closes the socket. Later calls fail
    // with SOCKET_CLOSED_TEXT; a second close does nothing.
    boost::asio::awaitable<IoResult<void>> close() override;

private:
    std::unique_ptr<Impl> impl_;
};

// Connects to the TURN server `host` (a DNS name or an IP text) on `port` through the system's resolver. The
// connection's deadlines, its close's wait and its rate lines are timed on `clock`.
boost::asio::awaitable<IoResult<std::shared_ptr<RelayTlsConn>>> relay_tls_connect(
    std::string host, std::uint16_t port, std::shared_ptr<quill::base::async::SessionClock> clock);

}  // namespace kestrune
