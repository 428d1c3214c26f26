#pragma once
// The TURN client behind a relay candidate (RFC 8656 with RFC 5766's long-term credentials): one allocation on one
// server, reached through one packet connection (a UDP socket, or the framed TLS stream of RelayTlsConn).
//
// create() resolves the server, listen() starts the receive loop, allocate() runs the Allocate exchange (401 and
// 438 answered with the realm and nonce the server gives) and hands out the relayed connection. From then on the
// client keeps the allocation alive by itself: Refresh before the lifetime ends, CreatePermission for every peer
// the relayed connection sends to and again before a permission expires, and ChannelBind for each peer so that
// data moves as ChannelData instead of Send indications. close() gives the allocation back (Refresh with lifetime
// 0), ends the loops and closes the connection.
//
// Requests are retransmitted over UDP (RTO doubling, RFC 8489's seven sends) and sent once over a reliable
// transport; either way a transaction ends after the same total wait, so a silent server fails an allocation in
// bounded time.

#include "ice/ice_error.hpp"
#include "ice/net/network.hpp"
#include "ice/net/packet_conn.hpp"

#include "base/async/session_clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrune {

// When the client refreshes what it holds. The defaults follow the servers' lifetimes (allocation as granted,
// permissions 300 s, channels 600 s) with a margin; tests shorten them.
struct TurnRefreshTiming {
    // Zero: a minute before the granted lifetime ends (half the lifetime for lifetimes under two minutes).
    std::chrono::steady_clock::duration allocation{};
    std::chrono::steady_clock::duration permission = std::chrono::seconds(240);
    std::chrono::steady_clock::duration channel = std::chrono::seconds(540);
};

struct TurnClientConfig {
    std::string stun_serv_addr;  // unused: the agent asks its STUN servers itself
    std::string turn_serv_addr;  // "host:port"
    std::string username;
    std::string password;
    std::string realm;     // empty: the one the server names in its 401
    std::string software;  // empty: no SOFTWARE attribute
    // The first retransmission wait over UDP; zero: 200 ms.
    std::chrono::milliseconds rto{0};
    std::shared_ptr<PacketConn> conn;
    std::shared_ptr<NetworkAccess> net;
    TurnRefreshTiming refresh;
    // What the transactions' retransmissions and the refreshes are timed on.
    std::shared_ptr<quill::base::async::SessionClock> clock = quill::base::async::steady_session_clock();
};

class RelayConn;

class TurnClient : public std::enable_shared_from_this<TurnClient> {
public:
    // Resolves the server text through `net` to an address of the family of the connection's local address. A
    // missing connection or network access, a bad server text or no address of that family fails here.
    static boost::asio::awaitable<Result<std::shared_ptr<TurnClient>>> create(TurnClientConfig config);
    ~TurnClient();
    TurnClient(const TurnClient&) = delete;
    TurnClient& operator=(const TurnClient&) = delete;

    // Starts the receive loop on the connection. A second listen, or one after close, fails.
    boost::asio::awaitable<Result<void>> listen();
    // One allocation per client: gives the relayed connection, whose local address is the relayed transport
    // address.
    boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> allocate();
    // Gives the allocation back when there is one (bounded), stops the refreshes and the receive loop, closes the
    // connection and wakes every waiter. A second close does nothing.
    boost::asio::awaitable<Result<void>> close();

    // The server as resolved by create().
    SocketAddress server_addr() const;

    struct State;

private:
    friend class RelayConn;
    explicit TurnClient(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace kestrune
