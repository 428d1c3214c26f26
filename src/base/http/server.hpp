#pragma once
// An HTTP/1.1 server on one listening address. It reads each request's head first, hands it through the route
// table's guards (which see method, path, headers and the connection's addresses), reads the body only once they
// let it through, and upgrades WebSocket routes. Beast stays inside server.cpp.

#include "base/error.hpp"
#include "base/http/message.hpp"
#include "base/http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace quill::base::http {

namespace detail {
struct ServerState;
}

struct ServerOptions {
    // How long a stop lets requests in flight finish before their connections are closed.
    std::chrono::milliseconds stop_wait{2000};
    // Largest request head (request line and fields) in bytes; a longer one gets 431.
    std::size_t header_limit = 16 * 1024;
    // How long a request head may take to arrive, counted from when the server starts to wait for it (on a new
    // connection, or on a kept-alive one after its answer). Past it the connection is closed.
    std::chrono::milliseconds head_deadline{10000};
    // How long a whole request (head and body) may take to arrive, counted from the same moment. Past it the
    // connection is closed: a body sent a byte at a time would otherwise hold its connection for good.
    std::chrono::milliseconds request_deadline{30000};
    // The most connections open at once, WebSocket sessions included. At the bound the server accepts nothing more
    // until one closes: new connections wait in the listener's queue.
    std::size_t max_connections = 64;
};

class Server {
public:
    // Binds and listens on ip:port (port 0: any free port). A failure comes back with the operating system's
    // text, so a caller that wants the first free port of a range tries each in turn.
    static Result<std::unique_ptr<Server>> bind(boost::asio::io_context& io, std::string_view ip, std::uint16_t port,
                                                ServerOptions options = {});
    // Starts a stop if none was asked for; connections still open are left to end on their own.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The address the listener is bound to.
    SocketAddress local_address() const;

    // Serves connections until stop(). Completes once every connection has ended, or once the stop wait has run
    // out and the rest have been closed. Connections run on strands of the io_context given to bind.
    boost::asio::awaitable<void> run(Router router);

    // The graceful stop: no new connections, idle keep-alive connections closed at once, requests in progress
    // allowed to finish (their connections close after the answer). Callable from any thread, more than once.
    void stop();

private:
    explicit Server(std::shared_ptr<detail::ServerState> state);
    std::shared_ptr<detail::ServerState> state_;
};

}  // namespace quill::base::http
