#include "base/tls/client_context.hpp"

#include "support/test_ca.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace quill::base::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// A TLS server on 127.0.0.1 that greets every client with "hello" once the handshake is done.
class GreetingServer {
public:
    explicit GreetingServer(const test::IssuedCertificate& certificate) {
        context_.use_certificate_chain(asio::buffer(certificate.certificate_pem));
        context_.use_private_key(asio::buffer(certificate.key_pem), ssl::context::pem);
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~GreetingServer() {
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return port_; }

private:
    asio::awaitable<void> serve() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(as_result);
            if (ec) co_return;
            asio::co_spawn(io_, greet(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> greet(tcp::socket socket) {
        ssl::stream<tcp::socket> stream(std::move(socket), context_);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, as_result);
        if (ec) co_return;
        co_await asio::async_write(stream, asio::buffer("hello", 5), as_result);
        co_await stream.async_shutdown(as_result);
    }

    asio::io_context io_;
    ssl::context context_{ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Connects to the server as the program's clients do and gives what the server said, or why it failed.
Result<std::string> fetch_greeting(std::uint16_t port, const std::string& host, const ClientOptions& options = {}) {
    auto context = make_client_context(options);
    if (!context) return context.error();
    asio::io_context io;
    ssl::stream<tcp::socket> stream(io, **context);
    if (auto named = expect_server_name(stream.native_handle(), host); !named) return named.error();
    boost::system::error_code ec;
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return Error(ec.message());
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) return Error(ec.message());
    std::string greeting(5, '\0');
    asio::read(stream, asio::buffer(greeting), ec);
    if (ec) return Error(ec.message());
    return Result<std::string>(boost::system::in_place_value, greeting);
}

TEST(TlsClient, HandshakeNeedsATrustedChainAndTheRightName) {
    test::TestCa ca;
    GreetingServer server(ca.issue_localhost());
    ClientOptions with_ca{.extra_roots_pem = ca.certificate_pem()};
    struct Case {
        const char* host;
        bool trust_ca;
        bool succeeds;
    } cases[] = {
        {"localhost", true, true},
        {"LOCALHOST", true, true},     // DNS names compare without case
        {"127.0.0.1", true, true},     // an address is checked against the certificate's IP entries
        {"localhost", false, false},   // the compiled-in roots do not know the test CA
        {"example.test", true, false}, // trusted chain, wrong name
        {"127.0.0.2", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.trust_ca ? " with the CA" : " without the CA"));
        auto greeting = fetch_greeting(server.port(), c.host, c.trust_ca ? with_ca : ClientOptions{});
        if (c.succeeds) {
            ASSERT_TRUE(greeting) << greeting.error().message();
            EXPECT_EQ(*greeting, "hello");
        } else {
            ASSERT_FALSE(greeting);
            EXPECT_NE(greeting.error().message().find("certificate verify failed"), std::string::npos)
                << greeting.error().message();
        }
    }
}

TEST(TlsClient, ProcessWideAnchorSeamTrustsATestCaFromThenOn) {
    test::TestCa ca("Quillrest Seam Test CA");
    GreetingServer server(ca.issue_localhost());
    EXPECT_FALSE(fetch_greeting(server.port(), "localhost"));

    ASSERT_TRUE(add_trust_anchor_pem(ca.certificate_pem()));
    auto greeting = fetch_greeting(server.port(), "localhost");
    ASSERT_TRUE(greeting) << greeting.error().message();
    EXPECT_EQ(*greeting, "hello");

    // Another CA stays untrusted: the seam adds exactly what it is given.
    test::TestCa other("Quillrest Other CA");
    GreetingServer other_server(other.issue_localhost());
    EXPECT_FALSE(fetch_greeting(other_server.port(), "localhost"));

    EXPECT_FALSE(add_trust_anchor_pem("not a certificate"));
    EXPECT_FALSE(add_trust_anchor_pem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
    EXPECT_FALSE(make_client_context(ClientOptions{.extra_roots_pem = "garbage"}));
}

TEST(TlsClient, CompiledInBundleHoldsThePublicRoots) {
    EXPECT_GE(compiled_in_root_count(), 100u);
    EXPECT_TRUE(make_client_context());
}

TEST(TlsClient, ServerNamesThatAreNeitherDnsNamesNorAddressesAreRefused) {
    auto context = make_client_context();
    ASSERT_TRUE(context);
    asio::io_context io;
    for (const char* bad : {"", "a b", "bad_name!", "host..example", "[not-an-address]"}) {
        ssl::stream<tcp::socket> stream(io, **context);
        auto named = expect_server_name(stream.native_handle(), bad);
        ASSERT_FALSE(named) << bad;
        EXPECT_EQ(named.error().message(), "invalid dns name");
    }
    for (const char* good : {"example.com", "[::1]", "::1", "192.0.2.7", "xn--bcher-kva.example."}) {
        ssl::stream<tcp::socket> stream(io, **context);
        EXPECT_TRUE(expect_server_name(stream.native_handle(), good)) << good;
    }
}

}  // namespace
}  // namespace quill::base::tls
