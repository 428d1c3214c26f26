#include "https_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace quill::video::testing_support {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

struct HttpsTestServer::State {
    asio::io_context io;
    ssl::context context{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    mutable std::mutex mutex;
    mutable std::condition_variable seen;
    std::map<std::string, Answer> answers;
    std::vector<std::string> requests;
    // Connections held open until the server goes.
    std::vector<std::shared_ptr<ssl::stream<tcp::socket>>> held;
    std::thread thread;
};

namespace {

asio::awaitable<void> serve_one(HttpsTestServer::State* state, tcp::socket socket) {
    auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), state->context);
    auto [handshake_error] = co_await stream->async_handshake(ssl::stream_base::server, as_result);
    if (handshake_error) co_return;
    asio::streambuf head;
    auto [read_error, length] = co_await asio::async_read_until(*stream, head, "\r\n\r\n", as_result);
    if (read_error) co_return;
    const std::string text(asio::buffers_begin(head.data()),
                           asio::buffers_begin(head.data()) + static_cast<std::ptrdiff_t>(length));
    const std::size_t path_start = text.find(' ') + 1;
    const std::string path = text.substr(path_start, text.find(' ', path_start) - path_start);
    Answer answer{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    {
        std::lock_guard lock(state->mutex);
        state->requests.push_back(text);
        if (auto it = state->answers.find(path); it != state->answers.end()) answer = it->second;
    }
    state->seen.notify_all();
    if (answer.end == Answer::End::hold) {
        std::lock_guard lock(state->mutex);
        state->held.push_back(stream);
        co_return;
    }
    auto [write_error, written] = co_await asio::async_write(*stream, asio::buffer(answer.bytes), as_result);
    (void)written;  // a write that ends without an error wrote every byte
    if (write_error) co_return;
    if (answer.end == Answer::End::close_notify) {
        auto [shutdown_error] = co_await stream->async_shutdown(as_result);
        (void)shutdown_error;  // the client may be gone first
    }
    boost::system::error_code ignored;
    stream->next_layer().close(ignored);
}

asio::awaitable<void> accept_loop(HttpsTestServer::State* state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(as_result);
        if (ec) co_return;
        auto served = serve_one(state, std::move(socket));
        asio::co_spawn(state->io, std::move(served), asio::detached);
    }
}

}  // namespace

HttpsTestServer::HttpsTestServer(const test::IssuedCertificate& certificate, std::uint16_t port)
    : state_(std::make_unique<State>()) {
    state_->context.use_certificate_chain(asio::buffer(certificate.certificate_pem));
    state_->context.use_private_key(asio::buffer(certificate.key_pem), ssl::context::pem);
    state_->acceptor.open(tcp::v4());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

HttpsTestServer::~HttpsTestServer() {
    drop_held();
    asio::post(state_->io, [s = state_.get()] {
        boost::system::error_code ignored;
        s->acceptor.close(ignored);
    });
    state_->io.stop();
    state_->thread.join();
    // The io_context goes last of the state and takes the unfinished connections with it.
}

void HttpsTestServer::drop_held() {
    std::promise<void> done;
    asio::post(state_->io, [&] {
        std::lock_guard lock(state_->mutex);
        for (auto& stream : state_->held) {
            boost::system::error_code ignored;
            stream->next_layer().close(ignored);
        }
        state_->held.clear();
        done.set_value();
    });
    done.get_future().wait();
}

std::uint16_t HttpsTestServer::port() const { return state_->port; }

void HttpsTestServer::answer(const std::string& path, Answer answer) {
    std::lock_guard lock(state_->mutex);
    state_->answers[path] = std::move(answer);
}

std::vector<std::string> HttpsTestServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void HttpsTestServer::wait_for_requests(std::size_t n) const {
    std::unique_lock lock(state_->mutex);
    state_->seen.wait(lock, [&] { return state_->requests.size() >= n; });
}

std::string ok_reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace quill::video::testing_support
