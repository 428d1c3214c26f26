#include "base/http/server.hpp"

#include "base/async/on_strand.hpp"
#include "base/output.hpp"
#include "base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quill::base::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// After an answer that left a body unread, the server reads and drops what the client still sends for this long
// (and at most this much), so that closing the socket does not reset the answer away.
constexpr auto linger_time = std::chrono::seconds(1);
constexpr std::size_t linger_bytes = 1 << 20;

using Strand = asio::strand<asio::io_context::executor_type>;

SocketAddress to_address(const tcp::endpoint& ep) {
    return SocketAddress{ep.address().to_string(), ep.port(), ep.address().is_v6()};
}

std::string address_text(const SocketAddress& address) {
    const std::string port = std::to_string(address.port);
    return address.v6 ? "[" + address.ip + "]:" + port : address.ip + ":" + port;
}

std::string duration_text(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

Error error_of(const error_code& ec) { return Error(ec.message()); }

bool is_token(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        auto b = static_cast<unsigned char>(c);
        bool ok = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

void report_failure(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        err_line(ex.what());
    } catch (...) {
        err_line("a request task failed");
    }
}

using BeastRequest = bhttp::request<bhttp::string_body>;

Request make_request(const BeastRequest& head, const std::optional<SocketAddress>& source,
                     const std::optional<SocketAddress>& local) {
    Request r;
    r.method = std::string(head.method_string());
    r.target = std::string(head.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& f : head) r.headers.add(std::string(f.name_string()), std::string(f.value()));
    r.source = source;
    r.local = local;
    r.websocket_upgrade = websocket::is_upgrade(head) && head.count(bhttp::field::sec_websocket_key) > 0 &&
                          head[bhttp::field::sec_websocket_version] == "13";
    return r;
}

// Headers the server computes itself; a handler's values for them are dropped.
bool framing_header(std::string_view name) {
    return equals_ignoring_ascii_case(name, "content-length") || equals_ignoring_ascii_case(name, "transfer-encoding") ||
           equals_ignoring_ascii_case(name, "connection");
}

bhttp::response<bhttp::string_body> to_beast(Response&& response, unsigned version, bool head, bool keep_alive) {
    bhttp::response<bhttp::string_body> out;
    out.version(version);
    // Beast takes three-digit codes only; anything else is a handler's mistake.
    if (response.status < 100 || response.status > 999) response = Response::empty(500);
    out.result(response.status);
    for (auto& [name, value] : response.headers.fields()) {
        if (is_token(name) && is_valid_header_value(value) && !framing_header(name)) out.insert(name, value);
    }
    unsigned status = response.status;
    bool bodiless = status / 100 == 1 || status == 204 || status == 304;
    if (!bodiless) {
        if (head) {
            out.content_length(response.body.size());
        } else {
            out.body() = std::move(response.body);
            out.prepare_payload();
        }
    }
    out.keep_alive(keep_alive);
    return out;
}

class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
public:
    using Stream = websocket::stream<beast::tcp_stream>;

    explicit BeastWebSocket(beast::tcp_stream&& stream) : ws_(std::move(stream)), gate_(ws_.get_executor()) {
        gate_.expires_at(asio::steady_timer::time_point::max());
    }

    Stream& stream() { return ws_; }

    // Each operation runs on the connection's strand, whatever executor the caller is on. (Temporaries are kept
    // out of co_await expressions throughout: GCC 12 mishandles some of them.)
    awaitable<Result<void>> send_text(std::string text) override {
        auto ex = ws_.get_executor();
        auto op = write(shared_from_this(), std::move(text), false);
        co_return co_await asio::co_spawn(ex, std::move(op), asio::use_awaitable);
    }

    awaitable<Result<std::string>> receive_text() override {
        auto ex = ws_.get_executor();
        auto op = read(shared_from_this());
        co_return co_await asio::co_spawn(ex, std::move(op), asio::use_awaitable);
    }

    awaitable<Result<WebSocketMessage>> receive_message() override {
        auto ex = ws_.get_executor();
        auto op = read_message(shared_from_this());
        co_return co_await asio::co_spawn(ex, std::move(op), asio::use_awaitable);
    }

    awaitable<Result<void>> close() override {
        auto ex = ws_.get_executor();
        auto op = write(shared_from_this(), {}, true);
        co_return co_await asio::co_spawn(ex, std::move(op), asio::use_awaitable);
    }

    // On the connection's strand.
    void close_now() {
        error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

private:
    // Runs on the strand. Beast allows one write at a time; later writers wait at the gate.
    static awaitable<Result<void>> write(std::shared_ptr<BeastWebSocket> self, std::string text, bool close_frame) {
        while (self->writing_) co_await self->gate_.async_wait(as_result);
        self->writing_ = true;
        error_code ec;
        if (close_frame) {
            std::tie(ec) = co_await self->ws_.async_close(websocket::close_code::normal, as_result);
        } else {
            self->ws_.text(true);
            std::tie(ec, std::ignore) = co_await self->ws_.async_write(asio::buffer(text), as_result);
        }
        self->writing_ = false;
        self->gate_.cancel();
        if (ec) co_return error_of(ec);
        co_return Result<void>{};
    }

    static awaitable<Result<std::string>> read(std::shared_ptr<BeastWebSocket> self) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await self->ws_.async_read(buffer, as_result);
        if (ec) co_return error_of(ec);
        co_return Result<std::string>(boost::system::in_place_value, beast::buffers_to_string(buffer.data()));
    }

    static awaitable<Result<WebSocketMessage>> read_message(std::shared_ptr<BeastWebSocket> self) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await self->ws_.async_read(buffer, as_result);
        if (ec) co_return error_of(ec);
        co_return WebSocketMessage{beast::buffers_to_string(buffer.data()), self->ws_.got_binary()};
    }

    Stream ws_;
    asio::steady_timer gate_;
    bool writing_ = false;
};

}  // namespace

class Connection;

namespace detail {

struct ServerState {
    ServerState(asio::io_context& context, ServerOptions opts)
        : io(context),
          strand(asio::make_strand(context)),
          acceptor(strand),
          drain_timer(strand),
          slot_timer(strand),
          options(opts) {}

    std::vector<std::shared_ptr<Connection>> live_connections() {
        std::vector<std::shared_ptr<Connection>> out;
        std::lock_guard lock(mutex);
        for (auto& [id, weak] : connections) {
            if (auto c = weak.lock()) out.push_back(std::move(c));
        }
        return out;
    }

    asio::io_context& io;
    Strand strand;
    tcp::acceptor acceptor;
    asio::steady_timer drain_timer;
    asio::steady_timer slot_timer;  // the accept loop waits on it at the connection bound
    ServerOptions options;
    SocketAddress bound;
    std::atomic<bool> stopping{false};
    bool bound_reported = false;  // on the strand: the bound was logged and not yet left far behind
    std::mutex mutex;  // guards next_id and connections
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
};

}  // namespace detail

using detail::ServerState;

namespace {

void connection_ended(const std::shared_ptr<ServerState>& state, std::uint64_t id) {
    std::lock_guard lock(state->mutex);
    state->connections.erase(id);
    const std::size_t open = state->connections.size();
    const bool drained = state->stopping && open == 0;
    asio::post(state->strand, [state, open, drained] {
        // A free slot for an accept loop waiting at the bound. The bound is reported again only once the server
        // has come down to half of it, so that a client coming and going at the bound does not fill the log.
        state->slot_timer.cancel();
        if (open <= state->options.max_connections / 2) state->bound_reported = false;
        if (drained) state->drain_timer.cancel();
    });
}

// Returns once fewer than the bound of connections are open, or the server stops.
awaitable<void> wait_for_a_free_slot(ServerState& state) {
    for (;;) {
        std::size_t open = 0;
        {
            std::lock_guard lock(state.mutex);
            open = state.connections.size();
        }
        if (open < state.options.max_connections || state.stopping) co_return;
        if (!state.bound_reported) {
            state.bound_reported = true;
            err_line("Quillrest: the server on " + address_text(state.bound) + " has " + std::to_string(open) +
                     " connections open, its most; new connections wait until one closes.");
        }
        // The check and the wait run in one turn of the strand, and a connection's end cancels the wait on the
        // strand, so no end slips between them.
        state.slot_timer.expires_at(asio::steady_timer::time_point::max());
        co_await state.slot_timer.async_wait(as_result);
    }
}

}  // namespace

class Connection {
public:
    Connection(tcp::socket socket, const ServerOptions& options) : stream_(std::move(socket)), options_(options) {}

    asio::any_io_executor executor() { return stream_.get_executor(); }

    // Both post to the connection's strand.
    static void close_if_idle(std::shared_ptr<Connection> c) {
        auto ex = c->executor();
        asio::post(ex, [c = std::move(c)] {
            if (!c->busy_) c->close_now();
        });
    }
    static void close(std::shared_ptr<Connection> c) {
        auto ex = c->executor();
        asio::post(ex, [c = std::move(c)] { c->close_now(); });
    }

    static awaitable<void> serve(std::shared_ptr<Connection> self, std::shared_ptr<const Router> router,
                                 std::shared_ptr<ServerState> state) {
        // A request that failed is reported while its connection is still open: a client that sees the close may
        // look for the report at once.
        std::exception_ptr failed;
        try {
            co_await self->serve_requests(*router, *state);
        } catch (...) {
            failed = std::current_exception();
        }
        report_failure(failed);
    }

private:
    void close_now() {
        if (websocket_) {
            websocket_->close_now();
        } else {
            error_code ec;
            stream_.socket().close(ec);
        }
    }

    awaitable<void> serve_requests(const Router& router, ServerState& state) {
        error_code ec;
        std::optional<SocketAddress> source, local;
        if (auto ep = stream_.socket().remote_endpoint(ec); !ec) source = to_address(ep);
        if (auto ep = stream_.socket().local_endpoint(ec); !ec) local = to_address(ep);

        bool answered = false;
        for (;;) {
            busy_ = false;
            if (state.stopping) break;
            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
            // The body limit is applied once the guards have let the request through (Beast would otherwise
            // refuse a large Content-Length while reading the head, before any guard ran).
            parser.body_limit(boost::none);
            // A head that takes too long holds a connection for nothing: past the deadline the stream closes. The
            // whole request has a deadline of its own from the same moment, so that a body sent a byte at a
            // time cannot hold the connection either.
            const auto waiting_since = std::chrono::steady_clock::now();
            const auto request_due = waiting_since + options_.request_deadline;
            stream_.expires_at(std::min(waiting_since + options_.head_deadline, request_due));
            auto [read_ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, as_result);
            stream_.expires_never();
            if (read_ec == beast::error::timeout) {
                // A kept-alive connection that sent nothing more after its answers is only idle: it closes quietly.
                if (!answered || parser.got_some() || buffer_.size() > 0) {
                    err_line("Quillrest: " + (source ? address_text(*source) : std::string("a client")) +
                             " did not send a whole request head within " + duration_text(options_.head_deadline) +
                             "; its connection is closed.");
                }
                break;
            }
            if (read_ec) {
                std::optional<Response> refusal;
                if (read_ec == bhttp::error::header_limit) {
                    refusal = Response::with_body(431, "text/plain; charset=utf-8", "The request head is too large.");
                } else if (read_ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                           read_ec != bhttp::error::end_of_stream && read_ec != bhttp::error::partial_message) {
                    refusal = Response::with_body(400, "text/plain; charset=utf-8", "The request is malformed.");
                }
                if (refusal) co_await refuse(*refusal);
                break;
            }
            busy_ = true;

            Request request = make_request(parser.get(), source, local);
            bool broken = false;
            Router::BodyReader read_body = [&](Request& r) -> awaitable<std::optional<Response>> {
                co_return co_await read_request_body(parser, r, router.body_limit(), router.body_refusals(), broken,
                                                     request_due, source);
            };
            Response response = co_await router.handle(request, read_body);

            if (response.upgrade && response.status == 101) {
                co_await serve_websocket(parser.get(), response, request);
                co_return;
            }

            bool keep_alive = parser.get().keep_alive() && parser.is_done() && !broken && !state.stopping;
            auto out = to_beast(std::move(response), parser.get().version(), request.method == "HEAD", keep_alive);
            auto [write_ec, written] = co_await bhttp::async_write(stream_, out, as_result);
            if (write_ec) break;
            answered = true;
            if (!keep_alive) {
                co_await linger(!parser.is_done());
                break;
            }
        }
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    awaitable<std::optional<Response>> read_request_body(bhttp::request_parser<bhttp::string_body>& parser,
                                                         Request& request, std::size_t limit,
                                                         const BodyRefusals& texts, bool& broken,
                                                         std::chrono::steady_clock::time_point due,
                                                         const std::optional<SocketAddress>& source) {
        auto too_large = [&texts] { return Response::with_body(413, "text/plain; charset=utf-8", texts.too_large); };
        if (parser.is_done()) co_return std::nullopt;
        if (auto length = parser.content_length(); length && *length > limit) co_return too_large();
        // Past the request's deadline the stream closes; the answer to it then goes nowhere.
        stream_.expires_at(due);
        bool timed_out = false;
        auto outcome = co_await read_body_in_time(parser, request, limit, texts, broken, timed_out);
        stream_.expires_never();
        if (timed_out) {
            err_line("Quillrest: " + (source ? address_text(*source) : std::string("a client")) +
                     " did not send a whole request within " + duration_text(options_.request_deadline) +
                     "; its connection is closed.");
        }
        co_return outcome;
    }

    awaitable<std::optional<Response>> read_body_in_time(bhttp::request_parser<bhttp::string_body>& parser,
                                                         Request& request, std::size_t limit,
                                                         const BodyRefusals& texts, bool& broken,
                                                         bool& timed_out) {
        auto too_large = [&texts] { return Response::with_body(413, "text/plain; charset=utf-8", texts.too_large); };
        if (const auto* expect = request.headers.find("expect"); expect && equals_ignoring_ascii_case(*expect, "100-continue")) {
            bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, parser.get().version()};
            auto [ec, n] = co_await bhttp::async_write(stream_, go_on, as_result);
            if (ec) {
                broken = true;
                timed_out = ec == beast::error::timeout;
                co_return Response::empty(400);
            }
        }
        // Chunked bodies have no length up front: the size is checked as they arrive.
        while (!parser.is_done()) {
            auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser, as_result);
            if (ec) {
                broken = true;
                timed_out = ec == beast::error::timeout;
                co_return Response::with_body(400, "text/plain; charset=utf-8",
                                              texts.broken_names_error ? texts.broken + ec.message() : texts.broken);
            }
            if (parser.get().body().size() > limit) co_return too_large();
        }
        request.body = std::move(parser.get().body());
        co_return std::nullopt;
    }

    awaitable<void> refuse(Response& response) {
        auto out = to_beast(std::move(response), 11, false, false);
        co_await bhttp::async_write(stream_, out, as_result);
        co_await linger(true);
    }

    // Half-closes and drops what the client still sends, for a bounded time, before the socket is closed.
    awaitable<void> linger(bool unread_input) {
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (!unread_input || ec) co_return;
        stream_.expires_after(linger_time);
        std::vector<char> sink(16 * 1024);
        std::size_t dropped = 0;
        while (dropped < linger_bytes) {
            auto [read_ec, n] = co_await stream_.async_read_some(asio::buffer(sink), as_result);
            if (read_ec) break;
            dropped += n;
        }
        stream_.expires_never();
    }

    awaitable<void> serve_websocket(const BeastRequest& head, Response& accept, Request& request) {
        stream_.expires_never();
        auto ws = std::make_shared<BeastWebSocket>(std::move(stream_));
        websocket_ = ws;
        // A page that only listens (the test viewer's, once connected) stays: the server pings it when idle, and
        // its pongs keep the connection alive.
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.keep_alive_pings = true;
        ws->stream().set_option(timeouts);
        // Headers a guard put on the 101 (the page's security headers, say) go out with it.
        ws->stream().set_option(websocket::stream_base::decorator(
            [headers = std::move(accept.headers)](websocket::response_type& res) {
                for (const auto& [name, value] : headers.fields()) {
                    if (is_token(name) && is_valid_header_value(value) && !framing_header(name)) res.set(name, value);
                }
            }));
        auto [ec] = co_await ws->stream().async_accept(head, as_result);
        if (ec) co_return;
        // GCC 12: named before the co_await, not built inside it
        auto session = accept.upgrade->handler(ws, std::move(request));
        co_await std::move(session);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    ServerOptions options_;
    bool busy_ = false;  // inside a request or an upgraded connection; only touched on the strand
    std::shared_ptr<BeastWebSocket> websocket_;
};

namespace {

awaitable<void> accept_loop(std::shared_ptr<ServerState> state, std::shared_ptr<const Router> router) {
    for (;;) {
        co_await wait_for_a_free_slot(*state);
        if (state->stopping) break;
        auto connection_strand = asio::make_strand(state->io);
        auto [ec, socket] = co_await state->acceptor.async_accept(connection_strand, as_result);
        if (state->stopping) break;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            // Out of descriptors, or a client that went away before the accept: wait a moment, keep serving.
            asio::steady_timer pause(state->strand, std::chrono::milliseconds(50));
            co_await pause.async_wait(as_result);
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket), state->options);
        std::uint64_t id = 0;
        {
            std::lock_guard lock(state->mutex);
            id = state->next_id++;
            state->connections.emplace(id, connection);
        }
        auto ex = connection->executor();
        asio::co_spawn(ex, Connection::serve(std::move(connection), router, state),
                       [state, id](std::exception_ptr e) {
                           report_failure(e);
                           connection_ended(state, id);
                       });
    }

    // Graceful stop: idle connections go now, busy ones get the stop wait to finish.
    for (auto& c : state->live_connections()) Connection::close_if_idle(c);
    bool waiting = false;
    {
        std::lock_guard lock(state->mutex);
        waiting = !state->connections.empty();
    }
    if (waiting) {
        state->drain_timer.expires_after(state->options.stop_wait);
        co_await state->drain_timer.async_wait(as_result);
    }
    for (auto& c : state->live_connections()) Connection::close(c);
}

}  // namespace

Result<std::unique_ptr<Server>> Server::bind(asio::io_context& io, std::string_view ip, std::uint16_t port,
                                             ServerOptions options) {
    error_code ec;
    auto address = asio::ip::make_address(std::string(ip), ec);
    if (ec) return Error("not an IP address: " + std::string(ip));
    auto state = std::make_shared<ServerState>(io, options);
    tcp::endpoint endpoint(address, port);
    state->acceptor.open(endpoint.protocol(), ec);
    if (ec) return error_of(ec);
#ifndef _WIN32
    // Lets a restart bind while old connections linger in TIME_WAIT. On Windows the same option would let a
    // second listener share the port, so it stays off there.
    state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    state->acceptor.bind(endpoint, ec);
    if (ec) return error_of(ec);
    state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return error_of(ec);
    auto bound = state->acceptor.local_endpoint(ec);
    if (ec) return error_of(ec);
    state->bound = to_address(bound);
    return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}

Server::~Server() { stop(); }

SocketAddress Server::local_address() const { return state_->bound; }

namespace {

awaitable<void> serve_until_stopped(std::shared_ptr<ServerState> state, std::shared_ptr<const Router> router) {
    // The accept loop and the stop share the listener, so both run on the server's strand.
    co_await async::on_strand(state->strand, accept_loop, state, std::move(router));
}

}  // namespace

// Not a coroutine itself, so that the Server object may go away while the serving goes on.
awaitable<void> Server::run(Router router) {
    return serve_until_stopped(state_, std::make_shared<const Router>(std::move(router)));
}

void Server::stop() {
    if (state_->stopping.exchange(true)) return;
    asio::post(state_->strand, [state = state_] {
        error_code ec;
        state->acceptor.close(ec);
        state->slot_timer.cancel();
    });
}

}  // namespace quill::base::http
