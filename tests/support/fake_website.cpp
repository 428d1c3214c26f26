#include "support/fake_website.hpp"

#include "support/test_ca.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quill::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

namespace {

bool same_ascii_case_free(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

const char* reason_for(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

std::string hex(std::size_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return out;
}

std::string render(const HttpAnswer& answer) {
    if (answer.raw) return *answer.raw;
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
    for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
    switch (answer.framing) {
        case HttpAnswer::Framing::content_length:
            out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
            break;
        case HttpAnswer::Framing::chunked: out += "Transfer-Encoding: chunked\r\n"; break;
        case HttpAnswer::Framing::close: break;
    }
    out += "Connection: close\r\n\r\n";
    if (answer.framing != HttpAnswer::Framing::chunked) return out + answer.body;
    std::size_t piece = answer.chunk_size == 0 ? std::max<std::size_t>(answer.body.size(), 1) : answer.chunk_size;
    for (std::size_t at = 0; at < answer.body.size(); at += piece) {
        std::string part = answer.body.substr(at, piece);
        out += hex(part.size()) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

void reset_connection(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::socket::linger(true, 0), ignored);
    socket.close(ignored);
}

asio::awaitable<void> hold_for_ever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(as_result);
}

// The end of an answer: TLS says close_notify first; then the connection closes.
asio::awaitable<void> finish(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    co_return;
}

asio::awaitable<void> finish(ssl::stream<tcp::socket>& stream) {
    co_await stream.async_shutdown(as_result);
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (same_ascii_case_free(n, name)) return v;
    }
    return std::nullopt;
}

HttpAnswer HttpAnswer::json(unsigned status, std::string body) {
    HttpAnswer answer;
    answer.status = status;
    answer.reason = reason_for(status);
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = std::move(body);
    return answer;
}

HttpAnswer HttpAnswer::bytes(std::string raw) {
    HttpAnswer answer;
    answer.raw = std::move(raw);
    return answer;
}

// The newest /agent socket: what the program sent and what waits to go to it.
struct Agent {
    std::deque<std::string> received;
    std::deque<AgentFrame> outgoing;
    bool open = true;
    asio::steady_timer* wake = nullptr;  // the writer's, touched only on the site's thread
};

struct FakeWebsite::State {
    FakeWebsiteOptions options;
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
    std::optional<TestCa> ca;
    ssl::context tls{ssl::context::tls_server};
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable changed;
    OnConnect on_connect = OnConnect::serve;
    std::map<std::pair<std::string, std::string>, HttpAnswer> answers;
    UpgradeAnswer upgrade;
    std::vector<RecordedRequest> requests;
    std::size_t connections = 0;
    std::shared_ptr<Agent> newest_agent;
    std::size_t agents = 0;  // /agent sockets opened so far

    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor);
    asio::awaitable<void> handle(tcp::socket socket);
    template <class Stream>
    asio::awaitable<void> serve(Stream stream);
    template <class Stream>
    asio::awaitable<void> open_agent(Stream stream, http::request<http::string_body> request);
    template <class Ws>
    asio::awaitable<void> agent_reader(std::shared_ptr<Ws> ws, std::shared_ptr<Agent> agent);
    template <class Ws>
    asio::awaitable<void> agent_writer(std::shared_ptr<Ws> ws, std::shared_ptr<Agent> agent);
};

asio::awaitable<void> FakeWebsite::State::accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(as_result);
        if (ec) co_return;
        asio::co_spawn(*io, handle(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> FakeWebsite::State::handle(tcp::socket socket) {
    OnConnect what;
    {
        std::lock_guard lock(mutex);
        ++connections;
        what = on_connect;
        changed.notify_all();
    }
    switch (what) {
        case OnConnect::reset: reset_connection(socket); co_return;
        case OnConnect::close: {
            boost::system::error_code ignored;
            socket.close(ignored);
            co_return;
        }
        case OnConnect::stall: co_await hold_for_ever(); co_return;
        case OnConnect::serve: break;
    }
    if (!options.tls) {
        // GCC 12: named before the co_await, not built inside it
        auto plain = serve(std::move(socket));
        co_await std::move(plain);
        co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, as_result);
    if (ec) co_return;
    // GCC 12: named before the co_await, not built inside it
    auto secure = serve(std::move(stream));
    co_await std::move(secure);
}

template <class Stream>
asio::awaitable<void> FakeWebsite::State::serve(Stream stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_result);
    if (ec) co_return;
    http::request<http::string_body> request = parser.release();

    RecordedRequest record{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
    for (const auto& field : request) record.headers.emplace_back(field.name_string(), field.value());
    std::string path = record.target.substr(0, record.target.find('?'));
    HttpAnswer answer{404, "Not Found"};
    {
        std::lock_guard lock(mutex);
        requests.push_back(record);
        if (auto found = answers.find({record.method, path}); found != answers.end()) answer = found->second;
        changed.notify_all();
    }
    if (path == "/agent" && websocket::is_upgrade(request)) {
        // GCC 12: named before the co_await, not built inside it
        auto op = open_agent(std::move(stream), std::move(request));
        co_await std::move(op);
        co_return;
    }
    if (answer.reset) {
        reset_connection(beast::get_lowest_layer(stream));
        co_return;
    }
    std::string bytes = render(answer);
    std::size_t count = std::min(bytes.size(), answer.stall_after.value_or(bytes.size()));
    auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(bytes.data(), count), as_result);
    if (write_error) co_return;
    if (answer.stall_after) {
        co_await hold_for_ever();
        co_return;
    }
    co_await finish(stream);
}

template <class Stream>
asio::awaitable<void> FakeWebsite::State::open_agent(Stream stream, http::request<http::string_body> request) {
    UpgradeAnswer how;
    {
        std::lock_guard lock(mutex);
        how = upgrade;
    }
    if (how.stall) {
        co_await hold_for_ever();
        co_return;
    }
    if (how.reset) {
        reset_connection(beast::get_lowest_layer(stream));
        co_return;
    }
    if (how.status != 101) {
        HttpAnswer refusal{how.status, reason_for(how.status)};
        refusal.body = how.body;
        std::string bytes = render(refusal);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), as_result);
        if (!ec) co_await finish(stream);
        co_return;
    }
    using Ws = websocket::stream<Stream>;
    auto ws = std::make_shared<Ws>(std::move(stream));
    auto [ec] = co_await ws->async_accept(request, as_result);
    if (ec) co_return;
    auto agent = std::make_shared<Agent>();
    {
        std::lock_guard lock(mutex);
        newest_agent = agent;
        ++agents;
        changed.notify_all();
    }
    asio::co_spawn(*io, agent_writer(ws, agent), asio::detached);
    // GCC 12: named before the co_await, not built inside it
    auto reader = agent_reader(ws, agent);
    co_await std::move(reader);
}

template <class Ws>
asio::awaitable<void> FakeWebsite::State::agent_reader(std::shared_ptr<Ws> ws, std::shared_ptr<Agent> agent) {
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws->async_read(buffer, as_result);
        std::lock_guard lock(mutex);
        if (ec) {
            agent->open = false;
            if (agent->wake) agent->wake->cancel();
            changed.notify_all();
            co_return;
        }
        if (ws->got_text()) agent->received.push_back(beast::buffers_to_string(buffer.data()));
        changed.notify_all();
    }
}

template <class Ws>
asio::awaitable<void> FakeWebsite::State::agent_writer(std::shared_ptr<Ws> ws, std::shared_ptr<Agent> agent) {
    asio::steady_timer wake(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mutex);
        agent->wake = &wake;
    }
    for (;;) {
        std::optional<AgentFrame> frame;
        bool open;
        {
            std::lock_guard lock(mutex);
            open = agent->open;
            if (!agent->outgoing.empty()) {
                frame = std::move(agent->outgoing.front());
                agent->outgoing.pop_front();
            }
        }
        if (!frame) {
            if (!open) break;
            wake.expires_at(asio::steady_timer::time_point::max());
            co_await wake.async_wait(as_result);
            continue;
        }
        boost::system::error_code ec;
        switch (frame->kind) {
            case AgentFrame::Kind::text:
            case AgentFrame::Kind::binary: {
                ws->text(frame->kind == AgentFrame::Kind::text);
                std::tie(ec, std::ignore) = co_await ws->async_write(asio::buffer(frame->data), as_result);
                break;
            }
            case AgentFrame::Kind::ping: {
                websocket::ping_data payload(frame->data.substr(0, 125));
                std::tie(ec) = co_await ws->async_ping(payload, as_result);
                break;
            }
            case AgentFrame::Kind::close: std::tie(ec) = co_await ws->async_close(websocket::close_code::normal, as_result); break;
            case AgentFrame::Kind::raw:
                std::tie(ec, std::ignore) = co_await asio::async_write(ws->next_layer(), asio::buffer(frame->data), as_result);
                break;
            case AgentFrame::Kind::reset: reset_connection(beast::get_lowest_layer(*ws)); break;
        }
        (void)ec;  // a failed write ends the connection, which the test sees
    }
    std::lock_guard lock(mutex);
    agent->wake = nullptr;
}

FakeWebsite::FakeWebsite(FakeWebsiteOptions options) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.options = options;
    if (!options.ipv4 && !options.ipv6) throw std::invalid_argument("the fake website needs IPv4 or IPv6");
    if (options.tls) {
        s.ca.emplace("Quillrest Fake Website CA");
        auto issued = s.ca->issue_localhost();
        s.tls.use_certificate_chain(asio::buffer(issued.certificate_pem));
        s.tls.use_private_key(asio::buffer(issued.key_pem), ssl::context::pem);
    }
    // With both families, the IPv6 listener takes the IPv4 one's port; another program may hold it there, so a
    // few ports are tried.
    for (int attempt = 0; attempt < 20 && s.acceptors.empty(); ++attempt) {
        std::vector<std::unique_ptr<tcp::acceptor>> made;
        std::uint16_t port = 0;
        bool failed = false;
        for (bool v6 : {false, true}) {
            if ((v6 && !options.ipv6) || (!v6 && !options.ipv4)) continue;
            auto acceptor = std::make_unique<tcp::acceptor>(*s.io);
            boost::system::error_code ec;
            auto address = v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                              : asio::ip::address(asio::ip::address_v4::loopback());
            acceptor->open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
            if (!ec && v6) acceptor->set_option(asio::ip::v6_only(true), ec);
            if (!ec) acceptor->bind(tcp::endpoint(address, port), ec);
            if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
            if (ec) {
                failed = true;
                break;
            }
            port = acceptor->local_endpoint().port();
            made.push_back(std::move(acceptor));
        }
        if (failed) continue;
        s.acceptors = std::move(made);
        s.port = port;
    }
    if (s.acceptors.empty()) throw std::runtime_error("the fake website could not listen");
    for (auto& acceptor : s.acceptors) asio::co_spawn(*s.io, s.accept_loop(*acceptor), asio::detached);
    s.thread = std::thread([io = s.io.get()] { io->run(); });
}

FakeWebsite::~FakeWebsite() {
    State& s = *state_;
    s.io->stop();
    s.thread.join();
    s.acceptors.clear();
    // Tasks still waiting (stalled connections, open sockets) end with the context, while the rest of the state
    // they point at is still there.
    s.io.reset();
}

std::uint16_t FakeWebsite::port() const { return state_->port; }

std::string FakeWebsite::site() const {
    const auto& o = state_->options;
    std::string host = o.ipv4 ? (o.tls ? "localhost" : "127.0.0.1") : "[::1]";
    return (o.tls ? "https://" : "http://") + host + ":" + std::to_string(state_->port);
}

const std::string& FakeWebsite::ca_pem() const {
    static const std::string none;
    return state_->ca ? state_->ca->certificate_pem() : none;
}

void FakeWebsite::set_on_connect(OnConnect what) {
    std::lock_guard lock(state_->mutex);
    state_->on_connect = what;
}

void FakeWebsite::answer(const std::string& method, const std::string& path, HttpAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->answers[{method, path}] = std::move(answer);
}

void FakeWebsite::answer_upgrade(UpgradeAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->upgrade = std::move(answer);
}

std::vector<RecordedRequest> FakeWebsite::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t FakeWebsite::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

bool FakeWebsite::wait_for_agent(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->newest_agent != nullptr; });
}

std::size_t FakeWebsite::agents() const {
    std::lock_guard lock(state_->mutex);
    return state_->agents;
}

bool FakeWebsite::wait_for_agents(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->agents >= count; });
}

std::optional<std::string> FakeWebsite::next_agent_text(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    auto& s = *state_;
    s.changed.wait_for(lock, limit, [&] { return s.newest_agent && (!s.newest_agent->received.empty() || !s.newest_agent->open); });
    if (!s.newest_agent || s.newest_agent->received.empty()) return std::nullopt;
    std::string text = std::move(s.newest_agent->received.front());
    s.newest_agent->received.pop_front();
    return text;
}

void FakeWebsite::send_to_agent(AgentFrame frame) {
    std::shared_ptr<Agent> agent;
    {
        std::lock_guard lock(state_->mutex);
        agent = state_->newest_agent;
        if (!agent) return;
        agent->outgoing.push_back(std::move(frame));
    }
    asio::post(*state_->io, [agent] {
        if (agent->wake) agent->wake->cancel();
    });
}

bool FakeWebsite::wait_agent_closed(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->newest_agent && !state_->newest_agent->open; });
}

}  // namespace quill::test
