#include "router/upnp_net.hpp"

#include "platform/udp_socket.hpp"
#include "router/soap_message.hpp"
#include "router/upnp_text.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace quill::router {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view M_SEARCH =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
constexpr std::chrono::seconds SSDP_REPLY_WAIT{2};

// Runs the one pending operation of `socket` for at most `limit`. When it has not completed by then, the socket
// is closed and the operation drained, so nothing outlives the call. True when it completed in time.
template <class Socket>
bool finish_within(asio::io_context& context, Socket& socket, Clock::duration limit, const bool& done) {
    context.restart();
    context.run_for(limit);
    if (done) return true;
    error_code ignored;
    socket.close(ignored);
    context.restart();
    context.run();
    return false;
}

// A UDP socket bound to 0.0.0.0:0 and readied as every UDP socket of the program is.
bool open_any_udp(asio::ip::udp::socket& socket) {
    error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec || platform::prepare_udp_socket(static_cast<std::intptr_t>(socket.native_handle())) != 0) return false;
    socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    return !ec;
}

// Reads the reply until end of stream, an error, the deadline or more than MAX_REPLY_BYTES; gives its body.
std::optional<std::string> read_http_body(asio::io_context& context, asio::ip::tcp::socket& socket,
                                          Deadline deadline) {
    std::string arrived;
    std::array<char, REPLY_CHUNK_BYTES> chunk;
    for (;;) {
        const auto left = time_left(deadline);
        if (!left) break;
        bool done = false;
        error_code ec;
        std::size_t got = 0;
        socket.async_read_some(asio::buffer(chunk), [&](error_code e, std::size_t n) {
            ec = e;
            got = n;
            done = true;
        });
        if (!finish_within(context, socket, *left, done)) break;
        arrived.append(chunk.data(), got);
        if (ec) break;  // end of stream included
        if (arrived.size() > MAX_REPLY_BYTES) break;
    }
    return http_reply_body(arrived);
}

}  // namespace

std::optional<Clock::duration> time_left(Deadline deadline) {
    const auto now = Clock::now();
    if (deadline <= now) return std::nullopt;
    return deadline - now;
}

std::optional<std::string> ssdp_discover() {
    asio::io_context context;
    asio::ip::udp::socket socket(context);
    if (!open_any_udp(socket)) return std::nullopt;
    error_code ec;
    const asio::ip::udp::endpoint group(asio::ip::make_address_v4("239.255.255.250"), 1900);
    socket.send_to(asio::buffer(M_SEARCH), group, 0, ec);
    if (ec) return std::nullopt;

    std::array<char, 2048> datagram;
    asio::ip::udp::endpoint sender;
    bool done = false;
    std::size_t got = 0;
    socket.async_receive_from(asio::buffer(datagram), sender, [&](error_code e, std::size_t n) {
        ec = e;
        got = n;
        done = true;
    });
    if (!finish_within(context, socket, SSDP_REPLY_WAIT, done) || ec) return std::nullopt;
    return ssdp_location(std::string_view(datagram.data(), got));
}

std::optional<std::string> soap_post(const std::string& url, const std::string& method,
                                     const std::optional<std::string>& action, const std::optional<std::string>& body,
                                     Deadline deadline) {
    const auto target = split_http_url(url);
    if (!target) return std::nullopt;

    asio::io_context context;
    error_code ec;
    asio::ip::tcp::resolver resolver(context);
    const auto found = resolver.resolve(target->host, std::to_string(target->port), ec);
    if (ec || found.empty()) return std::nullopt;

    asio::ip::tcp::socket socket(context);
    auto left = time_left(deadline);
    if (!left) return std::nullopt;
    bool done = false;
    socket.async_connect(found.begin()->endpoint(), [&](error_code e) {
        ec = e;
        done = true;
    });
    if (!finish_within(context, socket, *left, done) || ec) return std::nullopt;

    const std::string request = http_request_text(method, *target, action, body);
    left = time_left(deadline);
    if (!left) return std::nullopt;
    done = false;
    asio::async_write(socket, asio::buffer(request), [&](error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    if (!finish_within(context, socket, *left, done) || ec) return std::nullopt;

    return read_http_body(context, socket, deadline);
}

std::optional<std::string> local_lan_address() {
    asio::io_context context;
    asio::ip::udp::socket socket(context);
    if (!open_any_udp(socket)) return std::nullopt;
    error_code ec;
    // TEST-NET-1, discard port: connecting a UDP socket sends nothing, it only picks the outgoing interface.
    socket.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 9), ec);
    if (ec) return std::nullopt;
    const auto local = socket.local_endpoint(ec);
    if (ec || !local.address().is_v4()) return std::nullopt;
    return local.address().to_string();
}

}  // namespace quill::router
