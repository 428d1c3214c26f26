#include "router/upnp_net.hpp"

#include "base/output.hpp"
#include "platform/thread_name.hpp"
#include "platform/udp_socket.hpp"
#include "router/soap_message.hpp"
#include "router/upnp_text.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <future>
#include <memory>
#include <thread>

namespace quill::router {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view M_SEARCH =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
constexpr std::chrono::seconds SSDP_REPLY_WAIT{2};
constexpr int MAX_REFUSAL_LINES = 4;

// Why a search reply's LOCATION is not taken, or none when it names an http:// address that is the sender's own.
// Only an address is named back, never the reply's text.
std::optional<std::string> location_refusal(const std::optional<std::string>& location,
                                            const asio::ip::address& sender) {
    if (!location) return "no LOCATION";
    const auto target = split_http_url(*location);
    if (!target) return "its LOCATION is not an http:// URL";
    error_code ec;
    const auto host = asio::ip::make_address(target->host, ec);
    if (ec) return "its LOCATION names a host, not an address";
    if (host != sender) return "its LOCATION names another host, " + host.to_string();
    return std::nullopt;
}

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

// The first address of `host`, within the deadline. An address is taken as it stands. A name goes to the system
// resolver, which keeps no deadline of its own: it runs on a thread of its own and the caller stops waiting at
// the deadline, leaving a late answer to be dropped with the thread.
std::optional<asio::ip::tcp::endpoint> resolve_within(const std::string& host, std::uint16_t port,
                                                      Deadline deadline) {
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) return asio::ip::tcp::endpoint(address, port);

    using Answer = std::optional<asio::ip::tcp::endpoint>;
    auto answer = std::make_shared<std::promise<Answer>>();
    std::future<Answer> future = answer->get_future();
    std::thread(platform::named_thread("quill-resolve", [answer, host, port] {
        Answer out;
        try {
            asio::io_context context;
            asio::ip::tcp::resolver resolver(context);
            error_code failed;
            const auto found = resolver.resolve(host, std::to_string(port), failed);
            if (!failed && !found.empty()) out = found.begin()->endpoint();
        } catch (...) {
            // No address: the request fails like any unreachable router.
        }
        answer->set_value(std::move(out));
    })).detach();
    if (future.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    return future.get();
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

    // Any host on the LAN may answer a search, and the first to answer is not always the router: a reply counts
    // only when its LOCATION names the host it came from, and the others are passed over until the search ends.
    const Deadline search_ends = Clock::now() + SSDP_REPLY_WAIT;
    int refusals_logged = 0;
    std::array<char, 2048> datagram;
    for (;;) {
        const auto left = time_left(search_ends);
        if (!left) return std::nullopt;
        asio::ip::udp::endpoint sender;
        bool done = false;
        std::size_t got = 0;
        socket.async_receive_from(asio::buffer(datagram), sender, [&](error_code e, std::size_t n) {
            ec = e;
            got = n;
            done = true;
        });
        if (!finish_within(context, socket, *left, done) || ec) return std::nullopt;
        auto location = ssdp_location(std::string_view(datagram.data(), got));
        const auto refusal = location_refusal(location, sender.address());
        if (!refusal) return location;
        // A few lines a search: a host that floods replies must not fill the log.
        if (refusals_logged++ < MAX_REFUSAL_LINES)
            base::err_line(fmt::format("Quillrest: ignored a router reply from {}: {}", sender.address().to_string(),
                                       *refusal));
    }
}

std::optional<std::string> soap_post(const std::string& url, const std::string& method,
                                     const std::optional<std::string>& action, const std::optional<std::string>& body,
                                     Deadline deadline) {
    const auto target = split_http_url(url);
    if (!target) return std::nullopt;

    const auto endpoint = resolve_within(target->host, target->port, deadline);
    if (!endpoint) return std::nullopt;

    asio::io_context context;
    error_code ec;
    asio::ip::tcp::socket socket(context);
    auto left = time_left(deadline);
    if (!left) return std::nullopt;
    bool done = false;
    socket.async_connect(*endpoint, [&](error_code e) {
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
