#include "support/http_bytes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace quill::test {

namespace asio = boost::asio;
using asio::ip::tcp;

std::optional<std::string> exchange_http_bytes(std::uint16_t port, const std::string& bytes) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return std::nullopt;
    std::string raw;
    // A failed write (the server closed on a refusal) ends nothing: the answer is read to its end.
    asio::async_write(socket, asio::buffer(bytes), [](boost::system::error_code, std::size_t) {});
    asio::async_read(socket, asio::dynamic_buffer(raw), [](boost::system::error_code, std::size_t) {});
    io.run();
    return raw;
}

}  // namespace quill::test
