#pragma once
// A PacketConn over one UDP socket of the system.
//
// Datagrams are never cut silently: a receive into a buffer shorter than the datagram fails (kind InvalidData,
// the datagram is lost) and the next receive gets the next one. A buffer of UDP_MAX_DATAGRAM bytes or more
// receives in place; a shorter one goes through a scratch buffer of that size. Sends and receives may run from
// several tasks at once; close() wakes a waiting receive with SOCKET_CLOSED_TEXT.

#include "ice/net/packet_conn.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace kestrune {

// Larger than any UDP payload (65,507 bytes over IPv4, 65,527 over IPv6).
inline constexpr std::size_t UDP_MAX_DATAGRAM = 65536;
// The receive buffer each socket asks the system for.
inline constexpr int UDP_RECEIVE_BUFFER = 1024 * 1024;

class UdpConn final : public PacketConn, public std::enable_shared_from_this<UdpConn> {
public:
    // A socket on `executor` bound to `addr` (port 0: any). IPv6 sockets take IPv6 only.
    static IoResult<std::shared_ptr<UdpConn>> bind(boost::asio::any_io_executor executor, SocketAddress addr);
    ~UdpConn() override;

    boost::asio::awaitable<IoResult<void>> connect(SocketAddress addr) override;
    boost::asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buf) override;
    boost::asio::awaitable<IoResult<RecvFrom>> recv_from(std::span<std::uint8_t> buf) override;
    boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> buf) override;
    boost::asio::awaitable<IoResult<std::size_t>> send_to(std::span<const std::uint8_t> buf,
                                                         SocketAddress target) override;
    IoResult<SocketAddress> local_addr() const override;
    std::optional<SocketAddress> remote_addr() const override;
    // The next datagram if one is waiting, without waiting: WouldBlock when none is. `buf` holds UDP_MAX_DATAGRAM
    // bytes or more (InvalidInput otherwise), so nothing is ever cut.
    IoResult<RecvFrom> try_recv_from(std::span<std::uint8_t> buf);
    // Waits until a datagram is waiting, taking nothing; fails once the socket is closed.
    boost::asio::awaitable<IoResult<void>> wait_readable();
    // Closes the socket; later calls fail with SOCKET_CLOSED_TEXT. A second close does nothing.
    boost::asio::awaitable<IoResult<void>> close() override;

    struct Impl;

private:
    explicit UdpConn(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune
