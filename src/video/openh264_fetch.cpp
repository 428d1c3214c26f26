#include "video/openh264_fetch.hpp"

#include "base/tls/client_context.hpp"
#include "base/utf.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <thread>

namespace quill::video {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto FETCH_DEADLINE = std::chrono::seconds(40);
constexpr auto CONNECT_LIMIT = std::chrono::seconds(10);
constexpr std::size_t READ_SIZE = 16384;
constexpr int MAX_REQUESTS = 4;

base::Error too_long() { return base::Error("Cisco took too long"); }
base::Error too_large() { return base::Error("the OpenH264 download is too large"); }

// Runs the io_context until the operation has set `done` or the time is up; an operation still pending then is
// cancelled by closing the socket and its completion is run.
template <class Socket>
bool run_until(asio::io_context& io, Socket& socket, const bool& done, Clock::time_point until) {
    io.restart();
    while (!done && Clock::now() < until) io.run_one_until(until);
    if (done) return true;
    boost::system::error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
    return false;
}

base::Result<tcp::socket> connect_host(asio::io_context& io, const FetchHost& host, Clock::time_point deadline) {
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    const auto addresses = resolver.resolve(host.host, std::to_string(host.port), ec);
    if (ec) return base::Error(ec.message());
    if (addresses.empty()) return base::Error("Cisco did not answer");
    base::Error pending("Cisco did not answer");
    for (const auto& entry : addresses) {
        const auto now = Clock::now();
        if (now >= deadline) return too_long();
        tcp::socket socket(io);
        bool done = false;
        boost::system::error_code result;
        socket.async_connect(entry.endpoint(), [&](boost::system::error_code e) {
            result = e;
            done = true;
        });
        if (!run_until(io, socket, done, std::min(deadline, now + CONNECT_LIMIT))) {
            pending = base::Error(asio::error::make_error_code(asio::error::timed_out).message());
            continue;
        }
        if (!result) return base::ok(std::move(socket));
        pending = base::Error(result.message());
    }
    return pending;
}

base::Result<Bytes> https_request(const FetchHost& host, const std::string& path, std::size_t max_body,
                                  Clock::time_point deadline) {
    asio::io_context io;
    auto connected = connect_host(io, host, deadline);
    if (!connected) return connected.error();
    if (Clock::now() >= deadline) return too_long();
    base::tls::ClientOptions options;
    options.extra_roots_pem = host.extra_roots_pem;
    auto context = base::tls::make_client_context(options);
    if (!context) return base::Error("Cisco did not answer");
    ssl::stream<tcp::socket> stream(std::move(*connected), **context);
    if (!base::tls::expect_server_name(stream.native_handle(), host.host)) return base::Error("Cisco did not answer");

    // The handshake belongs to writing the request.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host.host +
                                "\r\nConnection: close\r\nUser-Agent: Quillrest\r\n\r\n";
    bool done = false;
    boost::system::error_code result;
    stream.async_handshake(ssl::stream_base::client, [&](boost::system::error_code e) {
        result = e;
        done = true;
    });
    const auto send_until = std::min(deadline, Clock::now() + std::chrono::seconds(10));
    if (!run_until(io, stream.next_layer(), done, send_until) || result)
        return base::Error("Cisco did not accept the request");
    done = false;
    asio::async_write(stream, asio::buffer(request), [&](boost::system::error_code e, std::size_t) {
        result = e;
        done = true;
    });
    if (!run_until(io, stream.next_layer(), done, std::min(deadline, Clock::now() + std::chrono::seconds(10))) ||
        result)
        return base::Error("Cisco did not accept the request");

    Bytes reply;
    std::vector<std::uint8_t> chunk(READ_SIZE);
    for (;;) {
        if (Clock::now() >= deadline) return too_long();
        done = false;
        std::size_t got = 0;
        stream.async_read_some(asio::buffer(chunk), [&](boost::system::error_code e, std::size_t n) {
            result = e;
            got = n;
            done = true;
        });
        // A read that times out is tried again until the deadline, which is the same as waiting for it.
        if (!run_until(io, stream.next_layer(), done, deadline)) return too_long();
        reply.insert(reply.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        if (reply.size() > max_body + REPLY_HEAD_ALLOWANCE) return too_large();
        if (result == asio::error::eof) return reply;  // the server's closing alert: the reply is whole
        if (result) return base::Error("Cisco closed the download");
    }
}

}  // namespace

base::Result<Bytes> fetch_openh264_http(const FetchHost& host, const std::string& first_path, std::size_t max_body,
                                        Clock::time_point deadline) {
    std::string path = first_path;
    for (int round = 0;; ++round) {
        if (round >= MAX_REQUESTS) return base::Error("Cisco redirected too many times");
        if (Clock::now() >= deadline) return too_long();
        auto raw = https_request(host, path, max_body, deadline);
        if (!raw) return raw.error();
        auto reply = parse_fetch_reply(*raw);
        if (!reply) return reply.error();
        const std::uint16_t status = reply->status;
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            if (!reply->location) return base::Error(fmt::format("Cisco returned {}", status));
            auto next = redirect_path(*reply->location, host.host);
            if (!next) return next.error();
            path = std::move(*next);
            continue;
        }
        if (status == 200) {
            if (reply->body.size() > max_body) return too_large();
            return std::move(reply->body);
        }
        return base::Error(fmt::format("Cisco returned {}", status));
    }
}

bool start_openh264_fetch(std::promise<base::Result<Bytes>> result, FetchHost host, std::string path,
                          std::size_t max_body) {
    try {
        std::thread([result = std::move(result), host = std::move(host), path = std::move(path), max_body]() mutable {
            try {
                result.set_value(fetch_openh264_http(host, path, max_body, Clock::now() + FETCH_DEADLINE));
            } catch (...) {
                // The waiting side sees the promise broken, as a thread that ended without a result.
            }
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace quill::video
