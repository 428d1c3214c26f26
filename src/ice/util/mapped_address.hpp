#pragma once
// The server-reflexive query: one STUN Binding request to a server, and the address the server saw it come from.

#include "ice/ice_error.hpp"
#include "ice/net/packet_conn.hpp"
#include "ice/util/ip_address.hpp"

#include "base/async/session_clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace kestrune {

// How long gathering waits for a server's answer.
inline constexpr std::chrono::seconds MAPPED_ADDRESS_WAIT{5};

// Sends one Binding request (header only, no attributes) from `conn` to `server` and gives the XOR-MAPPED-ADDRESS
// of the answer. Only a Binding success response that comes from `server` itself and carries the request's
// transaction id counts; any other datagram is dropped and the wait goes on, so that no third party can plant an
// address. `wait` bounds the whole exchange (zero: no bound); when it passes the error is Other "deadline has
// elapsed", counted on `clock`. No retransmission.
boost::asio::awaitable<Result<SocketAddress>> query_mapped_address(std::shared_ptr<PacketConn> conn,
                                                                   SocketAddress server,
                                                                   std::chrono::steady_clock::duration wait,
                                                                   quill::base::async::SessionClock& clock);

}  // namespace kestrune
