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

base::Error incomplete() { return base::Error("Cisco sent an incomplete reply"); }
base::Error too_long() { return base::Error("Cisco took too long"); }
base::Error too_large() { return base::Error("the OpenH264 download is too large"); }

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An unsigned decimal or hexadecimal number with an optional leading plus sign, nothing else.
template <class T>
std::optional<T> parse_number(std::string_view s, int base) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

base::Result<Bytes> dechunk(base::ByteView rest) {
    Bytes body;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t left = rest.size() - pos;
        if (left < 2) return incomplete();
        const std::string_view text(reinterpret_cast<const char*>(rest.data() + pos), left);
        const std::size_t line_end = text.find("\r\n");
        if (line_end == std::string_view::npos) return incomplete();
        const std::string_view line = text.substr(0, line_end);
        if (!base::utf8_valid(line)) return incomplete();
        std::string_view size_text = trim(line);
        size_text = size_text.substr(0, size_text.find(';'));
        const std::string_view digits = !size_text.empty() && size_text.front() == '+' ? size_text.substr(1) : size_text;
        if (digits.size() > 16) return incomplete();
        const auto size = parse_number<std::uint64_t>(size_text, 16);
        if (!size) return incomplete();
        pos += line_end + 2;
        if (*size == 0) return body;
        // size + 2 must not wrap: a size near 2^64 is refused by the length checks first.
        const std::size_t after = rest.size() - pos;
        if (*size > after || after - *size < 2) return incomplete();
        if (*size > MAX_DECHUNKED_BODY - body.size()) return incomplete();
        body.insert(body.end(), rest.begin() + static_cast<std::ptrdiff_t>(pos),
                    rest.begin() + static_cast<std::ptrdiff_t>(pos + *size));
        pos += static_cast<std::size_t>(*size) + 2;
    }
}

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
    auto context = base::tls::make_client_context();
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

base::Result<FetchReply> parse_fetch_reply(base::ByteView raw) {
    const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
    const std::size_t head_end = text.find("\r\n\r\n");
    if (raw.size() < 4 || head_end == std::string_view::npos) return incomplete();
    const std::string_view head = text.substr(0, head_end);
    if (!base::utf8_valid(head)) return incomplete();

    FetchReply reply;
    bool chunked = false;
    std::optional<std::uint64_t> length;
    std::size_t line_start = 0;
    bool first = true;
    while (line_start <= head.size()) {
        std::size_t line_end = head.find("\r\n", line_start);
        if (line_end == std::string_view::npos) line_end = head.size();
        const std::string_view line = head.substr(line_start, line_end - line_start);
        line_start = line_end + 2;
        if (first) {
            first = false;
            // The second word of the status line, words split at runs of whitespace.
            std::size_t i = 0;
            std::vector<std::string_view> words;
            while (i < line.size() && words.size() < 2) {
                while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
                const std::size_t start = i;
                while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
                if (i > start) words.push_back(line.substr(start, i - start));
            }
            if (words.size() == 2) reply.status = parse_number<std::uint16_t>(words[1], 10).value_or(0);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "transfer-encoding")) {
            if (lower(value).find("chunked") != std::string::npos) chunked = true;
        } else if (iequals(name, "content-length")) {
            length = parse_number<std::uint64_t>(value, 10);
        } else if (iequals(name, "location")) {
            reply.location = std::string(value);
        }
    }

    const base::ByteView rest = raw.subspan(head_end + 4);
    if (chunked) {
        auto body = dechunk(rest);
        if (!body) return body.error();
        reply.body = std::move(*body);
    } else if (length) {
        if (rest.size() < *length) return incomplete();
        reply.body.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*length));
    } else {
        reply.body.assign(rest.begin(), rest.end());
    }
    return reply;
}

base::Result<std::string> redirect_path(std::string_view location, std::string_view host) {
    location = trim(location);
    if (location.empty()) return base::Error("Cisco redirected off HTTPS");
    if (location.starts_with("/") && !location.starts_with("//")) return base::ok(std::string(location));
    constexpr std::string_view scheme = "https://";
    if (!location.starts_with(scheme)) return base::Error("Cisco redirected off HTTPS");
    std::string_view rest = location.substr(scheme.size());
    rest = rest.substr(0, rest.find_first_of(" \t"));
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string path = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
    std::string_view named = authority;
    if (const auto at = named.rfind('@'); at != std::string_view::npos) named = named.substr(at + 1);
    named = named.substr(0, named.find(':'));
    if (iequals(named, host) && path.starts_with("/") && !path.starts_with("//")) return base::ok(path);
    return base::Error("Cisco redirected to another site");
}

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
