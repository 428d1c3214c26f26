#include "base/http/query.hpp"
#include "base/http/router.hpp"
#include "base/http/server.hpp"
#include "support/captured_lines.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace quill::base::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Runs one client coroutine to its end on the client's own io_context.
template <class F>
auto run_on(asio::io_context& io, F f) -> typename decltype(f())::value_type {
    auto future = asio::co_spawn(io, f(), asio::use_future);
    io.restart();
    // Only until this operation is done: timers of the stream (the WebSocket's idle check) stay pending.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready && io.run_one() > 0) {
    }
    return future.get();
}

// A client on its own io_context. Every exchange has a deadline, so a server that waits when it should answer
// fails the test instead of hanging it.
class Client {
public:
    using Reply = bhttp::response<bhttp::string_body>;

    explicit Client(std::uint16_t port) : port_(port) {}

    bool connect() {
        return run_on(io_, [this]() -> awaitable<bool> {
            stream_.expires_after(10s);
            auto [ec] = co_await stream_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                                       as_result);
            co_return !ec;
        });
    }

    bool send(std::string raw) {
        return run_on(io_, [this, raw = std::move(raw)]() -> awaitable<bool> {
            stream_.expires_after(10s);
            auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(raw), as_result);
            co_return !ec;
        });
    }

    // The next response; no value when the connection ended (or timed out) first.
    std::optional<Reply> receive(bool to_head = false) {
        return run_on(io_, [this, to_head]() -> awaitable<std::optional<Reply>> {
            stream_.expires_after(10s);
            bhttp::response_parser<bhttp::string_body> parser;
            parser.skip(to_head);
            auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser, as_result);
            if (ec) co_return std::nullopt;
            co_return parser.release();
        });
    }

    // True when the server closed the connection without sending anything more.
    bool closed_by_server() {
        return run_on(io_, [this]() -> awaitable<bool> {
            stream_.expires_after(10s);
            char byte;
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(&byte, 1), as_result);
            co_return ec && ec != beast::error::timeout;
        });
    }

    std::optional<Reply> exchange(std::string raw, bool to_head = false) {
        if (!connect() || !send(std::move(raw))) return std::nullopt;
        return receive(to_head);
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

private:

    std::uint16_t port_;
    asio::io_context io_;
    beast::tcp_stream stream_{io_};
    beast::flat_buffer buffer_;
};

std::string request(std::string_view method, std::string_view target, std::string_view body = {},
                    std::string_view extra_headers = {}) {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    r += extra_headers;
    if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n";
    r += body;
    return r;
}

// Waits until the flag is set; polling keeps it free of races with the thread that sets it.
awaitable<void> wait_for_flag(const std::atomic<bool>& flag) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!flag) {
        timer.expires_after(5ms);
        co_await timer.async_wait(as_result);
    }
}

class HttpServerTest : public testing::Test {
protected:
    void start(Router router, ServerOptions options = {}) {
        auto bound = Server::bind(io_, "127.0.0.1", 0, options);
        ASSERT_TRUE(bound) << bound.error().message();
        server_ = std::move(*bound);
        port_ = server_->local_address().port;
        ASSERT_NE(port_, 0);
        stopped_ = asio::co_spawn(io_, server_->run(std::move(router)), asio::use_future);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    bool run_ended_within(std::chrono::seconds limit) {
        return stopped_.wait_for(limit) == std::future_status::ready;
    }

    void TearDown() override {
        release_ = true;
        if (server_) server_->stop();
        if (stopped_.valid()) stopped_.wait_for(10s);
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::unique_ptr<Server> server_;
    std::future<void> stopped_;
    std::uint16_t port_ = 0;
    std::atomic<bool> release_{false};
};

Router basic_routes() {
    Router router;
    router.add("GET", "/hello", [](Request& r) {
        Response res = Response::with_body(200, "text/plain", "hello");
        res.headers.add("x-query", r.query);
        return res;
    });
    router.add("POST", "/echo", Handler([](Request& r) -> awaitable<Response> {
        co_return Response::with_body(200, "text/plain", r.body);
    }));
    router.add("GET", "/both", [](Request&) { return Response::empty(204); });
    router.add("POST", "/both", [](Request&) { return Response::empty(204); });
    router.add("GET", "/whoami", [](Request& r) {
        std::string who = r.source ? r.source->ip + " " + std::to_string(r.source->port) : "none";
        who += r.local ? " " + r.local->ip + " " + std::to_string(r.local->port) : " none";
        return Response::with_body(200, "text/plain", who);
    });
    return router;
}

TEST_F(HttpServerTest, RoutesByMethodAndPathWithTheFrameworksAnswers) {
    start(basic_routes());
    struct Case {
        std::string method, target, body;
        unsigned status;
        std::string reply_body;
        std::string allow;  // expected Allow header; "-" for none
    } cases[] = {
        {"GET", "/hello?a=1", "", 200, "hello", "-"},
        {"POST", "/echo", "abc", 200, "abc", "-"},
        {"GET", "/missing", "", 404, "", "-"},
        {"POST", "/missing", "x", 404, "", "-"},
        {"GET", "/echo", "", 405, "", "POST"},
        {"PUT", "/both", "", 405, "", "GET,HEAD,POST"},
        {"POST", "/hello", "", 405, "", "GET,HEAD"},
        {"OPTIONS", "/echo", "", 405, "", "POST"},
        {"GET", "/Hello", "", 404, "", "-"},  // paths are matched exactly
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto reply = Client(port_).exchange(request(c.method, c.target, c.body));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->result_int(), c.status);
        EXPECT_EQ(reply->body(), c.reply_body);
        auto allow = reply->find("allow");
        EXPECT_EQ(allow == reply->end() ? "-" : std::string(allow->value()), c.allow);
    }
    auto reply = Client(port_).exchange(request("GET", "/hello?a=1&b=%20"));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["x-query"], "a=1&b=%20");
}

TEST_F(HttpServerTest, HeadAnswersGetRoutesWithTheirHeadersAndNoBody) {
    start(basic_routes());
    Client client(port_);
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.send(request("HEAD", "/hello")));
    auto head = client.receive(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->result_int(), 200u);
    EXPECT_EQ((*head)["content-length"], "5");
    EXPECT_EQ((*head)["content-type"], "text/plain");
    // The next answer on the same connection starts right after the head: no stray body bytes in between.
    ASSERT_TRUE(client.send(request("GET", "/hello")));
    auto get = client.receive();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->body(), "hello");
}

TEST_F(HttpServerTest, HandlersSeeTheConnectionsAddresses) {
    start(basic_routes());
    auto reply = Client(port_).exchange(request("GET", "/whoami"));
    ASSERT_TRUE(reply);
    std::string ip, local_ip;
    unsigned port = 0, local_port = 0;
    std::istringstream words(reply->body());
    words >> ip >> port >> local_ip >> local_port;
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_NE(port, 0u);
    EXPECT_EQ(local_ip, "127.0.0.1");
    EXPECT_EQ(local_port, port_);
}

TEST_F(HttpServerTest, BodyLimitAnswers413WithoutReadingTheBody) {
    Router router = basic_routes();
    router.set_body_limit(1000);
    start(std::move(router));
    std::string at_limit(1000, 'a');
    EXPECT_EQ(Client(port_).exchange(request("POST", "/echo", at_limit))->body(), at_limit);

    // Only the head is sent: the answer must come without the body.
    auto big = Client(port_).exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->result_int(), 413u);

    // A chunked body has no length up front; it is cut off once it passes the limit.
    std::string chunk(600, 'b');
    std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk +
                          "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n";
    auto reply = Client(port_).exchange(chunked);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 413u);
}

// A route's check runs before any of the body is read, so a refused request need not send it; the framework's
// refusals carry the texts the router was given.
TEST_F(HttpServerTest, ARoutesBodyCheckRunsBeforeTheBodyAndRefusalTextsAreSettable) {
    Router router;
    std::atomic<int> handled{0};
    BodyCheck only_json = [](const Request& r) -> std::optional<Response> {
        const std::string* type = r.headers.find("content-type");
        if (type && *type == "application/json") return std::nullopt;
        return Response::with_body(415, "text/plain", "json only");
    };
    router.add("POST", "/j", Handler([&handled](Request& r) -> awaitable<Response> {
        ++handled;
        co_return Response::with_body(200, "text/plain", r.body);
    }), only_json);
    router.set_body_limit(10);
    router.set_body_refusals(BodyRefusals{"too big: limit", "broken: ", true});
    start(std::move(router));

    // Only the head: the check answers without waiting for the 5 promised bytes.
    auto refused = Client(port_).exchange("POST /j HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 415u);
    EXPECT_EQ(refused->body(), "json only");
    auto ok = Client(port_).exchange(request("POST", "/j", "{}", "Content-Type: application/json\r\n"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body(), "{}");
    auto big = Client(port_).exchange(request("POST", "/j", std::string(11, 'a'), "Content-Type: application/json\r\n"));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->result_int(), 413u);
    EXPECT_EQ(big->body(), "too big: limit");
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(HttpServerTest, GuardRefusesOnTheHeadBeforeTheBodyIsRead) {
    std::atomic<int> handled{0};
    std::atomic<std::size_t> body_seen_by_guard{99};
    Router router;
    router.add("POST", "/upload", [&](Request& r) {
        ++handled;
        return Response::with_body(200, "text/plain", r.body);
    });
    router.add_guard(
        [&](Request& r, const Next& next) -> awaitable<Response> {
            const std::string* key = r.headers.find("X-Key");
            if (key == nullptr || *key != "yes") co_return Response::with_body(403, "text/plain", "no");
            body_seen_by_guard = r.body.size();
            Response res = co_await next(r);
            res.headers.set("x-guarded", "1");
            co_return res;
        },
        GuardScope::every_path);
    start(std::move(router));

    // Head only, with a large announced body that never comes: the refusal cannot have waited for it.
    auto refused = Client(port_).exchange("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 403u);
    EXPECT_EQ(refused->body(), "no");
    EXPECT_EQ(handled, 0);

    auto passed = Client(port_).exchange(request("POST", "/upload", "payload", "x-key: yes\r\n"));
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->result_int(), 200u);
    EXPECT_EQ(passed->body(), "payload");
    EXPECT_EQ((*passed)["x-guarded"], "1");
    EXPECT_EQ(body_seen_by_guard, 0u);
    EXPECT_EQ(handled, 1);
}

TEST_F(HttpServerTest, GuardScopesAndTheAllowHeaderOnAGuardsOwnAnswer) {
    Router router = basic_routes();
    // Like the program door: a guard for registered paths only, refusing without a token.
    router.add_guard(
        [](Request& r, const Next& next) -> awaitable<Response> {
            if (r.headers.find("authorization") == nullptr) co_return Response::with_body(401, "text/plain", "x");
            co_return co_await next(r);
        },
        GuardScope::routes);
    // Like the local page: a guard around everything that marks every response it lets through.
    router.add_guard(
        [](Request& r, const Next& next) -> awaitable<Response> {
            Response res = co_await next(r);
            res.headers.set("x-frame-options", "DENY");
            co_return res;
        },
        GuardScope::every_path);
    start(std::move(router));

    auto unknown = Client(port_).exchange(request("GET", "/nowhere"));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->result_int(), 404u);  // the routes-only guard did not run
    EXPECT_EQ((*unknown)["x-frame-options"], "DENY");

    auto no_token = Client(port_).exchange(request("GET", "/echo"));
    ASSERT_TRUE(no_token);
    EXPECT_EQ(no_token->result_int(), 401u);
    EXPECT_EQ((*no_token)["allow"], "POST");

    auto wrong_method = Client(port_).exchange(request("GET", "/echo", "", "Authorization: Bearer t\r\n"));
    ASSERT_TRUE(wrong_method);
    EXPECT_EQ(wrong_method->result_int(), 405u);
    EXPECT_EQ((*wrong_method)["allow"], "POST");
    EXPECT_EQ((*wrong_method)["x-frame-options"], "DENY");
}

TEST_F(HttpServerTest, TextBodiesMustBeUtf8) {
    Router router = basic_routes();
    router.require_text_bodies(true);
    start(std::move(router));
    EXPECT_EQ(Client(port_).exchange(request("POST", "/echo", "caf\xc3\xa9"))->result_int(), 200u);
    EXPECT_EQ(Client(port_).exchange(request("POST", "/echo", "caf\xe9"))->result_int(), 400u);
}

TEST_F(HttpServerTest, MalformedRequestsGet400) {
    start(basic_routes());
    auto reply = Client(port_).exchange("GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 400u);
}

// --- WebSocket ---

class WsClient {
public:
    explicit WsClient(std::uint16_t port) : port_(port) {
        ws_.set_option(websocket::stream_base::timeout{10s, 10s, false});
    }

    // The handshake's failure, if any; the refusing response lands in `refusal`.
    beast::error_code open(const std::string& path) {
        return run_on(io_, [this, path]() -> awaitable<beast::error_code> {
            beast::get_lowest_layer(ws_).expires_after(10s);
            auto [ec] = co_await beast::get_lowest_layer(ws_).async_connect(
                tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), as_result);
            if (ec) co_return ec;
            beast::get_lowest_layer(ws_).expires_never();
            auto [hec] = co_await ws_.async_handshake(refusal, "127.0.0.1", path, as_result);
            co_return hec;
        });
    }

    bool send(std::string text) {
        return run_on(io_, [this, text = std::move(text)]() -> awaitable<bool> {
            ws_.text(true);
            auto [ec, n] = co_await ws_.async_write(asio::buffer(text), as_result);
            co_return !ec;
        });
    }

    std::optional<std::string> receive() {
        return run_on(io_, [this]() -> awaitable<std::optional<std::string>> {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws_.async_read(buffer, as_result);
            if (ec) co_return std::nullopt;
            co_return beast::buffers_to_string(buffer.data());
        });
    }

    void close() {
        run_on(io_, [this]() -> awaitable<bool> {
            auto [ec] = co_await ws_.async_close(websocket::close_code::normal, as_result);
            co_return !ec;
        });
    }

    websocket::response_type refusal;

private:

    std::uint16_t port_;
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_{io_};
};

TEST_F(HttpServerTest, WebSocketRouteEchoesAndEndsWhenThePeerCloses) {
    std::promise<std::string> ended;
    Router router;
    router.add_websocket("/ws", [&](std::shared_ptr<WebSocket> ws, Request r) -> awaitable<void> {
        std::string welcome = "welcome " + (r.source ? r.source->ip : "");
        co_await ws->send_text(std::move(welcome));
        for (;;) {
            auto message = co_await ws->receive_text();
            if (!message) {
                ended.set_value(message.error().message());
                co_return;
            }
            std::string echo = "echo:" + *message;
            // GCC 12: awaited into a local, not in the condition
            auto sent = co_await ws->send_text(std::move(echo));
            if (!sent) co_return;
        }
    });
    router.add_guard(
        [](Request& r, const Next& next) -> awaitable<Response> {
            Response res = co_await next(r);
            res.headers.set("x-guarded", "1");
            co_return res;
        },
        GuardScope::every_path);
    start(std::move(router));

    WsClient client(port_);
    ASSERT_FALSE(client.open("/ws"));
    EXPECT_EQ(client.refusal["x-guarded"], "1");  // the guard's headers travel on the 101
    EXPECT_EQ(client.receive(), "welcome 127.0.0.1");
    for (const std::string& text : std::vector<std::string>{"one", "two", std::string(70000, 'z')}) {
        ASSERT_TRUE(client.send(text));
        EXPECT_EQ(client.receive(), "echo:" + text);
    }
    client.close();
    auto end = ended.get_future();
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(end.get().empty());
}

TEST_F(HttpServerTest, WebSocketRouteRefusesPlainRequestsAndFailedChecks) {
    std::atomic<int> sessions{0};
    std::promise<void> session_ran;
    Router router;
    router.add_websocket(
        "/ws",
        [&](std::shared_ptr<WebSocket>, Request) -> awaitable<void> {
            ++sessions;
            session_ran.set_value();
            co_return;
        },
        [](const Request& r) -> std::optional<Response> {
            if (r.query != "ok") return Response::empty(403);
            return std::nullopt;
        });
    start(std::move(router));

    auto plain = Client(port_).exchange(request("GET", "/ws?ok"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->result_int(), 400u);

    WsClient refused(port_);
    EXPECT_TRUE(refused.open("/ws?no"));
    EXPECT_EQ(refused.refusal.result_int(), 403u);

    WsClient accepted(port_);
    EXPECT_FALSE(accepted.open("/ws?ok"));
    ASSERT_EQ(session_ran.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sessions, 1);  // the refused upgrade never reached the session
}

// --- Graceful stop ---

TEST_F(HttpServerTest, StopLetsARequestInProgressFinishAndRefusesNewOnes) {
    std::promise<void> entered;
    Router router = basic_routes();
    router.add("GET", "/slow", Handler([&](Request&) -> awaitable<Response> {
        entered.set_value();
        co_await wait_for_flag(release_);
        co_return Response::with_body(200, "text/plain", "finished");
    }));
    start(std::move(router), ServerOptions{.stop_wait = 60s});

    Client slow(port_);
    ASSERT_TRUE(slow.connect());
    ASSERT_TRUE(slow.send(request("GET", "/slow")));
    entered.get_future().wait();

    server_->stop();
    // A connection made after the stop gets no answer: refused by the closed listener, or closed unanswered.
    auto late = Client(port_).exchange(request("GET", "/hello"));
    EXPECT_FALSE(late);
    EXPECT_FALSE(run_ended_within(0s));

    release_ = true;
    auto reply = slow.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body(), "finished");
    EXPECT_FALSE(reply->keep_alive());
    EXPECT_TRUE(run_ended_within(10s));
}

TEST_F(HttpServerTest, StopClosesIdleConnectionsAtOnceAndStuckOnesAfterTheWait) {
    std::promise<void> entered;
    Router router = basic_routes();
    router.add("GET", "/stuck", Handler([&](Request&) -> awaitable<Response> {
        entered.set_value();
        co_await wait_for_flag(release_);
        co_return Response::empty(200);
    }));
    start(std::move(router), ServerOptions{.stop_wait = 200ms});

    Client idle(port_);
    ASSERT_TRUE(idle.exchange(request("GET", "/hello")));
    Client stuck(port_);
    ASSERT_TRUE(stuck.connect());
    ASSERT_TRUE(stuck.send(request("GET", "/stuck")));
    // The stuck request must be inside its handler before the stop, or it would only be an idle connection.
    entered.get_future().wait();

    server_->stop();
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(run_ended_within(10s));
    EXPECT_FALSE(stuck.receive());
}

TEST_F(HttpServerTest, StopWithOnlyIdleConnectionsDoesNotWaitForTheStopWait) {
    start(basic_routes(), ServerOptions{.stop_wait = std::chrono::hours(1)});
    Client idle(port_);
    ASSERT_TRUE(idle.exchange(request("GET", "/hello")));
    server_->stop();
    EXPECT_TRUE(run_ended_within(10s));
    EXPECT_TRUE(idle.closed_by_server());
}

// --- A head's deadline and the bound on open connections ---

TEST_F(HttpServerTest, AHeadThatDoesNotArriveInTimeClosesItsConnection) {
    start(basic_routes(), ServerOptions{.head_deadline = 200ms});
    quill::test::CapturedLines captured;
    // Nothing at all, and half a head whose rest never comes: each is closed, with a line that says why.
    Client silent(port_);
    ASSERT_TRUE(silent.connect());
    EXPECT_TRUE(silent.closed_by_server());
    Client partial(port_);
    ASSERT_TRUE(partial.connect());
    ASSERT_TRUE(partial.send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(partial.closed_by_server());
    // The stream closes at the deadline and the line follows; once the server's run has ended, both are written.
    server_->stop();
    EXPECT_TRUE(run_ended_within(10s));
    const std::string log = captured.err();
    const std::string line = " did not send a whole request head within 200 ms; its connection is closed.\n";
    const std::size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
    EXPECT_EQ(log.rfind("Quillrest: 127.0.0.1:", first), log.rfind('\n', first) + 1) << log;
}

// Clients that send a head and then a body a byte now and then would hold every connection for good: the whole
// request has its deadline, after which the holders are closed and the server answers others again.
TEST_F(HttpServerTest, ABodyThatDoesNotArriveInTimeFreesItsConnection) {
    start(basic_routes(), ServerOptions{.request_deadline = 300ms, .max_connections = 2});
    quill::test::CapturedLines captured;
    const std::string slow_head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nx";
    Client first(port_), second(port_);
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(first.send(slow_head));
    ASSERT_TRUE(second.connect());
    ASSERT_TRUE(second.send(slow_head));

    // A third waits in the listener's queue until the holders' deadline has closed them.
    Client third(port_);
    ASSERT_TRUE(third.connect());
    ASSERT_TRUE(third.send(request("GET", "/hello")));
    auto reply = third.receive();
    ASSERT_TRUE(reply) << "no answer while the slow bodies hold the server";
    EXPECT_EQ(reply->body(), "hello");
    EXPECT_TRUE(first.closed_by_server());
    EXPECT_TRUE(second.closed_by_server());

    server_->stop();
    EXPECT_TRUE(run_ended_within(10s));
    const std::string log = captured.err();
    const std::string line = " did not send a whole request within 300 ms; its connection is closed.\n";
    const std::size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find(line, at + 1), std::string::npos) << log;
}

TEST_F(HttpServerTest, AtTheConnectionBoundNewConnectionsWaitUntilOneCloses) {
    Router router = basic_routes();
    router.add_websocket("/ws", [](std::shared_ptr<WebSocket> ws, Request) -> awaitable<void> {
        std::string hello = "hello";
        co_await ws->send_text(std::move(hello));
    });
    start(std::move(router), ServerOptions{.head_deadline = std::chrono::hours(1), .max_connections = 2});

    // Two kept-alive connections fill the server.
    quill::test::CapturedLines captured;
    Client first(port_), second(port_);
    ASSERT_TRUE(first.exchange(request("GET", "/hello")));
    ASSERT_TRUE(second.exchange(request("GET", "/hello")));

    // A third waits in the listener's queue and is answered once a holder goes.
    Client third(port_);
    ASSERT_TRUE(third.connect());
    ASSERT_TRUE(third.send(request("GET", "/hello")));
    first.close();
    auto reply = third.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body(), "hello");
    // The accept loop says so before it waits, and the third was taken only after that wait: the line is there.
    const std::string log = captured.err();
    EXPECT_NE(log.find("Quillrest: the server on 127.0.0.1:" + std::to_string(port_) +
                       " has 2 connections open, its most; new connections wait until one closes.\n"),
              std::string::npos)
        << log;

    // Once the holders are gone every route is reachable again, WebSocket routes included.
    second.close();
    third.close();
    WsClient ws(port_);
    ASSERT_FALSE(ws.open("/ws"));
    EXPECT_EQ(ws.receive(), "hello");
    EXPECT_EQ(Client(port_).exchange(request("GET", "/hello"))->body(), "hello");
}

// --- Binding ---

TEST(HttpServerBind, BindFailuresAreValuesSoCallersCanTryTheNextPort) {
    asio::io_context io;
    auto first = Server::bind(io, "127.0.0.1", 0);
    ASSERT_TRUE(first);
    std::uint16_t taken = (*first)->local_address().port;
    EXPECT_EQ((*first)->local_address().ip, "127.0.0.1");

    auto second = Server::bind(io, "127.0.0.1", taken);
    ASSERT_FALSE(second);
    EXPECT_FALSE(second.error().message().empty());

    // The first free port of a range, as the program door finds it.
    std::unique_ptr<Server> found;
    for (std::uint16_t port : {taken, std::uint16_t(0)}) {
        if (auto s = Server::bind(io, "127.0.0.1", port)) {
            found = std::move(*s);
            break;
        }
    }
    ASSERT_TRUE(found);
    EXPECT_NE(found->local_address().port, taken);

    EXPECT_FALSE(Server::bind(io, "localhost", 0));  // an address, not a name
}

// --- Pure helpers ---

TEST(HttpQuery, ReadsNamesAndValuesAndRefusesBrokenEscapes) {
    auto q = parse_query("a=1&b=x+y&c=%41%62&&d&a=2&e=%E2%82%AC");
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, (std::map<std::string, std::string>{{"a", "2"}, {"b", "x y"}, {"c", "Ab"}, {"d", ""},
                                                      {"e", "\xe2\x82\xac"}}));
    for (const char* bad : {"a=%", "a=%4", "a=%zz", "a=%ff", "%=1"}) {
        EXPECT_FALSE(parse_query(bad)) << bad;
    }
    EXPECT_TRUE(parse_query("")->empty());
}

TEST(HttpMessage, HeadersCompareNamesWithoutCaseAndSetReplacesAll) {
    Headers h;
    h.add("Vary", "a");
    h.add("vary", "b");
    h.add("X-Other", "c");
    ASSERT_NE(h.find("VARY"), nullptr);
    EXPECT_EQ(*h.find("VARY"), "a");
    EXPECT_EQ(h.count("vary"), 2u);
    h.set("vary", "Origin");
    EXPECT_EQ(h.count("Vary"), 1u);
    EXPECT_EQ(h.fields().back(), (Headers::Field{"vary", "Origin"}));

    EXPECT_TRUE(is_header_text("Bearer abc\t~"));
    EXPECT_FALSE(is_header_text("caf\xc3\xa9"));
    EXPECT_FALSE(is_valid_header_value("a\r\nb"));
    EXPECT_TRUE(is_loopback_address({"127.9.0.1", 1, false}));
    EXPECT_TRUE(is_loopback_address({"::1", 1, true}));
    EXPECT_FALSE(is_loopback_address({"::ffff:127.0.0.1", 1, true}));
    EXPECT_FALSE(is_loopback_address({"10.0.0.1", 1, false}));
}

}  // namespace
}  // namespace quill::base::http
