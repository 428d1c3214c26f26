// The WebSocket to the fake website: one family at a time, plain and TLS against a test CA, the refusal test fed
// by the conditions that give each of its words, and the time limits of each step.

#include "webclient/website_connection.hpp"

#include "base/async/runtime.hpp"
#include "base/tls/client_context.hpp"
#include "support/fake_website.hpp"
#include "webclient/refusal.hpp"
#include "webclient/website_address.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quill::webclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeWebsite;
using test::FakeWebsiteOptions;
using Kind = WebsiteConnectError::Kind;

const TimeLimits short_limits{300ms, 300ms, 300ms};

// What a connect-and-handshake round for one family gives.
struct Round {
    std::unique_ptr<WebsiteSocket> socket;
    std::optional<WebsiteConnectError> error;
};

asio::awaitable<Round> connect_round(std::string site, Family family, TimeLimits limits) {
    Round round;
    auto url = website_socket_url(site, "/agent");
    if (!url) {
        round.error = WebsiteConnectError::other(url.error());
        co_return round;
    }
    auto address = parse_website_address(site);
    if (!address) {
        round.error = WebsiteConnectError::other(address.error());
        co_return round;
    }
    // GCC 12: named before the co_await, not built inside it
    auto connecting = connect_website(address->host, address->port, family, limits);
    auto stream = co_await std::move(connecting);
    if (!stream) {
        round.error = stream.error();
        co_return round;
    }
    auto tls = website_tls_config();
    if (!tls) {
        round.error = WebsiteConnectError::other(tls.error());
        co_return round;
    }
    // GCC 12: named before the co_await, not built inside it
    auto handshaking = website_handshake(*url, std::move(*stream), *tls, limits);
    auto socket = co_await std::move(handshaking);
    if (!socket) {
        round.error = socket.error();
        co_return round;
    }
    round.socket = std::move(*socket);
    co_return round;
}

// A fake site, trusted when it speaks TLS, set up by `script`.
std::unique_ptr<FakeWebsite> scripted_site(bool tls, const std::function<void(FakeWebsite&)>& script) {
    auto site = std::make_unique<FakeWebsite>(FakeWebsiteOptions{.tls = tls});
    if (tls) {
        EXPECT_TRUE(base::tls::add_trust_anchor_pem(site->ca_pem()));
    }
    script(*site);
    return site;
}

class WebsiteConnection : public testing::Test {
protected:
    Round connect(const std::string& site, Family family, TimeLimits limits = {}) {
        auto round = runtime_.block_on(connect_round(site, family, limits));
        EXPECT_TRUE(round);
        return round ? std::move(*round) : Round{};
    }
    template <class T>
    auto run(asio::awaitable<T> task) {
        return runtime_.block_on(std::move(task));
    }

    base::async::Runtime runtime_{4};
};

// The fake's texts arrive, ours reach it, pings are answered below us and the close ends the stream.
void exchange_texts(WebsiteConnection&, FakeWebsite& site, WebsiteSocket& socket,
                    base::async::Runtime& runtime) {
    ASSERT_TRUE(site.wait_for_agent(5s));
    ASSERT_TRUE(runtime.block_on(socket.send_text(R"({"type":"hello"})")));
    EXPECT_EQ(site.next_agent_text(5s), R"({"type":"hello"})");

    site.send_to_agent({test::AgentFrame::Kind::ping, "are you there"});
    site.send_to_agent(test::AgentFrame::text(R"({"type":"ready"})"));
    site.send_to_agent({test::AgentFrame::Kind::binary, std::string("\0\1\2", 3)});
    auto first = runtime.block_on(socket.receive());
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->has_value());
    EXPECT_FALSE((*first)->binary);
    EXPECT_EQ((*first)->data, R"({"type":"ready"})");
    auto second = runtime.block_on(socket.receive());
    ASSERT_TRUE(second && second->has_value());
    EXPECT_TRUE((*second)->binary);
    EXPECT_EQ((*second)->data, std::string("\0\1\2", 3));

    site.send_to_agent({test::AgentFrame::Kind::close, ""});
    auto end = runtime.block_on(socket.receive());
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_FALSE(end->has_value());
}

TEST_F(WebsiteConnection, PlainSocketOnEachFamily) {
    FakeWebsite v4;
    auto missing = connect(v4.site(), Family::ipv6);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->kind, Kind::no_address);
    auto round = connect(v4.site(), Family::ipv4);
    ASSERT_TRUE(round.socket) << round.error->error.message();
    exchange_texts(*this, v4, *round.socket, runtime_);

    // The upgrade carries the standard headers and nothing else.
    auto requests = v4.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/agent");
    std::vector<std::string> names;
    for (const auto& [name, value] : requests[0].headers) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                               "Upgrade"}));
    EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(v4.port()));

    FakeWebsite v6({.ipv4 = false, .ipv6 = true});
    missing = connect(v6.site(), Family::ipv4);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->kind, Kind::no_address);
    round = connect(v6.site(), Family::ipv6);
    ASSERT_TRUE(round.socket) << round.error->error.message();
    exchange_texts(*this, v6, *round.socket, runtime_);
}

TEST_F(WebsiteConnection, TlsAgainstTheTestCa) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        FakeWebsite site({.tls = true, .ipv4 = !v6, .ipv6 = v6});
        ASSERT_TRUE(base::tls::add_trust_anchor_pem(site.ca_pem()));
        auto round = connect(site.site(), v6 ? Family::ipv6 : Family::ipv4);
        ASSERT_TRUE(round.socket) << round.error->error.message();
        exchange_texts(*this, site, *round.socket, runtime_);
        // The program closes too.
        auto again = connect(site.site(), v6 ? Family::ipv6 : Family::ipv4);
        ASSERT_TRUE(again.socket);
        ASSERT_TRUE(site.wait_for_agent(5s));
        EXPECT_TRUE(run(again.socket->close()));
        EXPECT_TRUE(site.wait_agent_closed(5s));
    }
}

TEST_F(WebsiteConnection, UnknownCertificateFailsWithoutLookingLikeARefusal) {
    FakeWebsite site({.tls = true});  // its CA is trusted by nobody
    auto round = connect(site.site(), Family::ipv4);
    ASSERT_TRUE(round.error);
    EXPECT_EQ(round.error->kind, Kind::other);
    EXPECT_NE(round.error->error.message().find("certificate verify failed"), std::string::npos)
        << round.error->error.message();
    EXPECT_TRUE(site.requests().empty());
}

// Each word of the refusal test, from the condition that gives it here.
TEST_F(WebsiteConnection, RefusalsAndOtherFailuresOfTheHandshake) {
    struct Case {
        const char* name;
        bool tls;
        std::function<void(FakeWebsite&)> script;
        Kind kind;
        const char* text;  // in the error of `other`
    } cases[] = {
        {"403 to the upgrade", false, [](FakeWebsite& s) { s.answer_upgrade({403, "go away"}); }, Kind::refused, ""},
        {"403 to the upgrade over TLS", true, [](FakeWebsite& s) { s.answer_upgrade({403, ""}); }, Kind::refused, ""},
        {"404 to the upgrade", false, [](FakeWebsite& s) { s.answer_upgrade({404, "no such page"}); }, Kind::other,
         "HTTP 404"},
        {"reset at once", false, [](FakeWebsite& s) { s.set_on_connect(test::OnConnect::reset); }, Kind::refused, ""},
        {"reset at once, TLS", true, [](FakeWebsite& s) { s.set_on_connect(test::OnConnect::reset); }, Kind::refused,
         ""},
        {"closed at once", false, [](FakeWebsite& s) { s.set_on_connect(test::OnConnect::close); }, Kind::refused, ""},
        {"closed at once, TLS (unexpected eof)", true,
         [](FakeWebsite& s) { s.set_on_connect(test::OnConnect::close); }, Kind::refused, ""},
        {"reset after the upgrade request", true, [](FakeWebsite& s) { s.answer_upgrade({.reset = true}); },
         Kind::refused, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto site = scripted_site(c.tls, c.script);
        auto round = connect(site->site(), Family::ipv4);
        ASSERT_TRUE(round.error);
        EXPECT_EQ(round.error->kind, c.kind) << "error: " << round.error->error.message();
        if (c.kind == Kind::other) {
            EXPECT_NE(round.error->error.message().find(c.text), std::string::npos) << round.error->error.message();
            EXPECT_FALSE(is_refusal_error(round.error->error));
        }
    }
}

// A website that stalls at any step ends the round within that step's limit, with a failure that is no refusal.
TEST_F(WebsiteConnection, StallsEndAtTheirLimits) {
    struct Case {
        const char* name;
        bool tls;
        std::function<void(FakeWebsite&)> script;
        const char* text;
    } cases[] = {
        {"TLS handshake", true, [](FakeWebsite& s) { s.set_on_connect(test::OnConnect::stall); },
         "did not finish the TLS handshake within 300 ms"},
        {"upgrade", false, [](FakeWebsite& s) { s.answer_upgrade({.stall = true}); },
         "did not answer the WebSocket upgrade within 300 ms"},
        {"upgrade over TLS", true, [](FakeWebsite& s) { s.answer_upgrade({.stall = true}); },
         "did not answer the WebSocket upgrade within 300 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto site = scripted_site(c.tls, c.script);
        auto round = connect(site->site(), Family::ipv4, short_limits);
        ASSERT_TRUE(round.error);
        EXPECT_EQ(round.error->kind, Kind::other);
        EXPECT_NE(round.error->error.message().find(c.text), std::string::npos) << round.error->error.message();
        EXPECT_FALSE(is_refusal_error(round.error->error));
    }
}

TEST_F(WebsiteConnection, ConnectThatIsNeverAnsweredEndsAtItsLimit) {
    // A listener whose queue is full drops new connection requests, so the connect waits.
    asio::io_context io;
    asio::ip::tcp::acceptor full(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    full.listen(0);
    auto port = full.local_endpoint().port();
    // Fill the queue without waiting: a connect that would block is left in flight.
    std::vector<int> queued;
    for (int i = 0; i < 2; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);  // a refused connect is what some cases want
        queued.push_back(fd);
    }
    auto connecting = connect_website("127.0.0.1", port, Family::ipv4, short_limits);
    auto stream = run(std::move(connecting));
    ASSERT_TRUE(stream);
    ASSERT_FALSE(*stream);
    EXPECT_EQ(stream->error().kind, Kind::other);
    EXPECT_EQ(stream->error().error.message(), "the website did not accept the connection within 300 ms");
    for (int fd : queued) ::close(fd);
}

// Broken frames and a cut connection end the stream with an error; nothing else happens to the program.
TEST_F(WebsiteConnection, BadFramesAndResetsEndTheStreamWithAnError) {
    struct Case {
        const char* name;
        bool tls;
        test::AgentFrame frame;
        bool refusal_words;  // the error reads like a cut connection
    } cases[] = {
        {"reserved opcode", false, {test::AgentFrame::Kind::raw, std::string("\x83\x01x", 3)}, false},
        {"masked server frame", false, {test::AgentFrame::Kind::raw, std::string("\x81\x81\0\0\0\0x", 7)}, false},
        {"text that is not UTF-8", true, {test::AgentFrame::Kind::raw, std::string("\x81\x02\xff\xfe", 4)}, false},
        {"reset", false, {test::AgentFrame::Kind::reset, ""}, true},
        {"reset under TLS", true, {test::AgentFrame::Kind::reset, ""}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto site = scripted_site(c.tls, [](FakeWebsite&) {});
        auto round = connect(site->site(), Family::ipv4);
        ASSERT_TRUE(round.socket);
        ASSERT_TRUE(site->wait_for_agent(5s));
        // A reset throws away what the system had not handed over yet, so only a bad frame follows a good one.
        if (!c.refusal_words) site->send_to_agent(test::AgentFrame::text("{\"type\":\"ping\"}"));
        site->send_to_agent(c.frame);
        if (!c.refusal_words) {
            auto good = run(round.socket->receive());
            ASSERT_TRUE(good && good->has_value());
            EXPECT_EQ((*good)->data, "{\"type\":\"ping\"}");
        }
        auto bad = run(round.socket->receive());
        ASSERT_FALSE(bad);
        if (c.refusal_words) {
            EXPECT_TRUE(is_refusal_error(bad.error())) << bad.error().message();
        }
    }
}

TEST_F(WebsiteConnection, PlainSocketUrlOnlyForLoopback) {
    FakeWebsite site;
    auto connecting = connect_website("127.0.0.1", site.port(), Family::ipv4);
    auto stream = run(std::move(connecting));
    ASSERT_TRUE(stream && *stream);
    auto tls = website_tls_config();
    ASSERT_TRUE(tls);
    auto handshaking = website_handshake("ws://quill.example/agent", std::move(**stream), *tls);
    auto socket = run(std::move(handshaking));
    ASSERT_TRUE(socket);
    ASSERT_FALSE(*socket);
    EXPECT_EQ(socket->error().kind, Kind::other);
    EXPECT_EQ(socket->error().error.message().rfind("website address is not usable", 0), 0u);
    EXPECT_TRUE(site.requests().empty());
}

}  // namespace
}  // namespace quill::webclient
