// The relay TLS connection against a TLS server on loopback that the test scripts byte by byte: messages split
// over records and coalesced into one, the end of the stream, a stream that can never frame again, and a close
// while a receive waits on a server that never answers.

#include "agent_test_support.hpp"

#include "ice/turn/relay_tls_conn.hpp"
#include "ice/turn/channel_data.hpp"
#include "ice/turn/relay_frame.hpp"

#include "base/async/runtime.hpp"
#include "base/tls/client_context.hpp"
#include "support/manual_clock.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace kestrune::test {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using TlsStream = ssl::stream<tcp::socket>;

// One TLS connection on loopback, served on a thread of its own by `script` once the handshake is done.
class ScriptedTlsServer {
public:
    explicit ScriptedTlsServer(std::function<void(TlsStream&)> script)
        : context_(ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        const auto issued = ca_.issue_localhost();
        context_.use_certificate_chain(asio::buffer(issued.certificate_pem));
        context_.use_private_key(asio::buffer(issued.key_pem), ssl::context::pem);
        EXPECT_TRUE(quill::base::tls::add_trust_anchor_pem(ca_.certificate_pem()));
        thread_ = std::thread([this, script = std::move(script)] {
            try {
                TlsStream stream(acceptor_.accept(), context_);
                stream.handshake(ssl::stream_base::server);
                script(stream);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "server: " << e.what();
            }
        });
    }
    ~ScriptedTlsServer() { thread_.join(); }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    quill::test::TestCa ca_;
    asio::io_context io_;
    ssl::context context_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

Bytes stun_message(std::size_t body) {
    Bytes m(20 + body, 0xAB);
    m[0] = 0x01;
    m[1] = 0x01;
    m[2] = static_cast<std::uint8_t>(body >> 8);
    m[3] = static_cast<std::uint8_t>(body & 0xFF);
    return m;
}

Bytes channel_data_padded(std::size_t length) {
    Bytes m(turn::CHANNEL_DATA_HEADER_SIZE + ((length + 3) & ~std::size_t{3}), 0);
    m[0] = 0x40;
    m[2] = static_cast<std::uint8_t>(length >> 8);
    m[3] = static_cast<std::uint8_t>(length & 0xFF);
    for (std::size_t i = 0; i < length; ++i) m[4 + i] = static_cast<std::uint8_t>(i + 1);
    return m;
}

void write(TlsStream& s, const Bytes& b) { asio::write(s, asio::buffer(b)); }

asio::awaitable<IoResult<Bytes>> receive(RelayTlsConn& conn) {
    Bytes buf(65535);
    auto got = co_await conn.recv_from(buf);
    if (!got) co_return got.error();
    EXPECT_EQ(got->source, *conn.remote_addr());
    buf.resize(got->count);
    co_return buf;
}

asio::awaitable<std::shared_ptr<RelayTlsConn>> connect_to(
    const ScriptedTlsServer& server,
    std::shared_ptr<quill::base::async::SessionClock> clock = quill::base::async::steady_session_clock()) {
    auto conn = co_await relay_tls_connect("127.0.0.1", server.port(), std::move(clock));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().text());
    co_return conn ? *conn : nullptr;
}

TEST(RelayTlsConn, CutsMessagesOutOfSplitAndCoalescedRecordsAndWritesWholeOnes) {
    const Bytes empty_stun = stun_message(0);
    const Bytes channel = channel_data_padded(5);
    const Bytes split = stun_message(8);
    const Bytes outbound = stun_message(4);
    std::promise<Bytes> received_by_server;
    ScriptedTlsServer server([&](TlsStream& s) {
        Bytes both = empty_stun;
        both.insert(both.end(), channel.begin(), channel.end());
        write(s, both);
        for (std::size_t at = 0; at < split.size(); at += 10) {
            write(s, Bytes(split.begin() + at, split.begin() + std::min(split.size(), at + 10)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Bytes in(outbound.size());
        asio::read(s, asio::buffer(in));
        received_by_server.set_value(in);
        boost::system::error_code ec;
        s.shutdown(ec);
    });
    async::Runtime runtime;
    runtime.block_on([&]() -> asio::awaitable<void> {
        auto conn = co_await connect_to(server);
        CO_ASSERT(conn, "");
        for (const Bytes* expected : {&empty_stun, &channel, &split}) {
            auto got = co_await receive(*conn);
            CO_ASSERT(got, got.error().text());
            EXPECT_EQ(*got, *expected) << "messages arrive whole, ChannelData with its padding";
        }
        const SocketAddress no_address{};
        auto sent = co_await conn->send_to(outbound, no_address);
        EXPECT_EQ(sent.value(), outbound.size());
        for (int i = 0; i < 2; ++i) {
            auto end = co_await receive(*conn);
            CO_ASSERT(!end, "data after the end");
            EXPECT_EQ(end.error(), (IoError{IoErrorKind::UnexpectedEof, std::string(RELAY_CLOSED_TEXT)}));
        }
        auto closed = co_await conn->close();
        EXPECT_TRUE(closed);
    }());
    EXPECT_EQ(received_by_server.get_future().get(), outbound);
}

TEST(RelayTlsConn, AFirstByteOfNeitherKindFailsEveryReceive) {
    ScriptedTlsServer server([](TlsStream& s) {
        write(s, Bytes{0x80, 0x00, 0x00, 0x04, 1, 2, 3, 4});
        Bytes until_close(1);
        boost::system::error_code ec;
        asio::read(s, asio::buffer(until_close), ec);
    });
    async::Runtime runtime;
    runtime.block_on([&]() -> asio::awaitable<void> {
        auto conn = co_await connect_to(server);
        CO_ASSERT(conn, "");
        for (int i = 0; i < 3; ++i) {
            auto got = co_await receive(*conn);
            CO_ASSERT(!got, "a message from bad framing");
            EXPECT_EQ(got.error(), (IoError{IoErrorKind::InvalidData, std::string(turn::RELAY_FRAMING_TEXT)}));
        }
        auto closed = co_await conn->close();
        EXPECT_TRUE(closed);
    }());
}

// The server neither sends nor reads nor answers close_notify: the close still wakes the waiting receive and
// ends, and the connection refuses use afterwards. Its wait for the server's close_notify runs on the connection's
// clock, which the mover passes once the wait has begun; the receive side the close shuts may end that read first
// (it did on a loaded machine), so either end is sound, and neither may hang.
TEST(RelayTlsConn, CloseWakesAWaitingReceiveAndEndsAgainstASilentServer) {
    std::promise<void> release;
    auto released = release.get_future();
    ScriptedTlsServer server([&released](TlsStream&) { released.wait(); });
    auto clock = std::make_shared<quill::test::ManualClock>();
    std::atomic<bool> close_ended{false};
    std::thread mover([&clock, &close_ended] {
        const bool ready = clock->wait_for_state([&] {
            return close_ended.load() || clock->sleeping_until(RELAY_SHUTDOWN_WAIT);
        });
        if (ready && !close_ended.load()) clock->advance(RELAY_SHUTDOWN_WAIT);
    });
    async::Runtime runtime;
    runtime.block_on([&]() -> asio::awaitable<void> {
        auto conn = co_await connect_to(server, clock);
        CO_ASSERT(conn, "");
        std::promise<IoResult<Bytes>> waiting;
        auto wait_task = [](std::shared_ptr<RelayTlsConn> c,
                            std::promise<IoResult<Bytes>>& out) -> asio::awaitable<void> {
            out.set_value(co_await receive(*c));
        };
        auto task = wait_task(conn, waiting);
        asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
        auto closed = co_await conn->close();
        EXPECT_TRUE(closed);
        close_ended.store(true);
        clock->advance(std::chrono::nanoseconds(0));  // wakes the mover when the wait never began
        const auto woken = waiting.get_future().get();
        CO_ASSERT(!woken, "a message from a silent server");
        EXPECT_EQ(woken.error().text(), SOCKET_CLOSED_TEXT);
        const SocketAddress no_address{};
        auto late = co_await conn->send_to(stun_message(0), no_address);
        EXPECT_FALSE(late);
        auto again = co_await conn->close();
        EXPECT_TRUE(again);
    }());
    mover.join();
    release.set_value();
}

}  // namespace
}  // namespace kestrune::test
