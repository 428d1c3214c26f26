// How attempts to reach the website add up: the refusal test, the addresses of one family in order, and the HTTP
// client's choice between IPv4 and IPv6. The operating system cannot be made to give every failure text (a
// connect refused with "forcibly closed" is Windows' own), so scripted attempts stand in for the sockets here; the
// network tests drive the real ones.

#include "webclient/connection_policy.hpp"
#include "webclient/refusal.hpp"

#include "base/async/runtime.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace quill::webclient {
namespace {

namespace asio = boost::asio;
using base::Error;
using base::Result;

TEST(Refusal, TextHoldsOneOfSixPiecesInAnyLetterCase) {
    struct Case {
        const char* text;
        bool refusal;
    } cases[] = {
        {"HTTP error: 403 Forbidden", true},
        {"Connection reset by peer", true},
        {"CONNECTION RESET", true},
        {"An existing connection was forcibly closed by the remote host.", true},
        {"connection aborted: Software caused connection abort", true},
        {"unexpected eof: the website closed the connection", true},
        {"Unexpected EOF while reading", true},
        {"Broken pipe", true},
        {"Connection refused", false},
        {"certificate verify failed", false},
        {"the website answered the WebSocket upgrade with HTTP 404 Not Found", false},
        {"the website did not accept the connection within 10 seconds", false},
        {"the website did not finish the TLS handshake within 10 seconds", false},
        {"the website did not answer the WebSocket upgrade within 10 seconds", false},
        {"the website stopped answering: nothing came within 30 seconds", false},
        {"the website's name did not resolve within 10 seconds", false},
        {"40 3", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_refusal_text(c.text), c.refusal) << c.text;
        EXPECT_EQ(is_refusal_error(Error(c.text)), c.refusal) << c.text;
    }
}

// The ways a peer cuts a connection short say so on every system, whatever the system's own words.
TEST(Refusal, CutConnectionsReadAsRefusals) {
    for (auto code : {boost::system::error_code(asio::error::connection_reset),
                      boost::system::error_code(asio::error::connection_aborted),
                      boost::system::error_code(asio::error::broken_pipe), boost::system::error_code(asio::error::eof),
                      boost::system::error_code(asio::ssl::error::stream_truncated),
                      boost::system::error_code(boost::beast::http::error::end_of_stream)}) {
        EXPECT_TRUE(is_refusal_error(network_error(code))) << network_error(code).message();
    }
    for (auto code : {boost::system::error_code(asio::error::connection_refused),
                      boost::system::error_code(asio::error::timed_out),
                      boost::system::error_code(asio::error::host_unreachable)}) {
        EXPECT_FALSE(is_refusal_error(network_error(code))) << network_error(code).message();
    }
}

// Sockets of a system that words its errors in the user's language, as Windows does: WSAECONNRESET in German.
// (Boost's categories are static objects with a protected, non-virtual destructor by design.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class GermanSockets final : public boost::system::error_category {
public:
    static constexpr int CONNECTION_RESET = 10054;
    const char* name() const noexcept override { return "german sockets"; }
    std::string message(int) const override {
        return "Eine vorhandene Verbindung wurde vom Remotehost geschlossen.";
    }
    boost::system::error_condition default_error_condition(int value) const noexcept override {
        if (value == CONNECTION_RESET) return boost::system::errc::make_error_condition(boost::system::errc::connection_reset);
        return {value, *this};
    }
};
#pragma GCC diagnostic pop

TEST(Refusal, AResetReadsAsARefusalInAnyLanguage) {
    static const GermanSockets german;
    const boost::system::error_code reset(GermanSockets::CONNECTION_RESET, german);
    EXPECT_TRUE(is_refusal_error(network_error(reset))) << network_error(reset).message();
    // The system's own words stay in the text.
    EXPECT_NE(network_error(reset).message().find("Remotehost geschlossen"), std::string::npos);
    const boost::system::error_code other(10061, german);  // refused: no refusal by the website itself
    EXPECT_FALSE(is_refusal_error(network_error(other))) << network_error(other).message();
}

struct Fake {
    int id = 0;
};

// Scripted attempts, one per address, recording which were made.
struct Script {
    std::vector<Result<Fake>> outcomes;
    std::vector<std::size_t> tried;
};

ConnectResult<Fake> run_in_order(base::async::Runtime& runtime, Script& script) {
    auto try_one = [&script](std::size_t i) -> asio::awaitable<Result<Fake>> {
        script.tried.push_back(i);
        co_return script.outcomes[i];
    };
    auto outcome = runtime.block_on(connect_in_order<Fake>(script.outcomes.size(), try_one));
    EXPECT_TRUE(outcome);
    return std::move(*outcome);
}

TEST(ConnectInOrder, FirstSuccessOrRefusalEndsTheRound) {
    base::async::Runtime runtime(2);
    {
        Script none;
        auto outcome = run_in_order(runtime, none);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, WebsiteConnectError::Kind::no_address);
    }
    {
        // A time-out, then a reset: the third address is never tried.
        Script script{{Error("the website did not accept the connection within 10 seconds"),
                       Error("Connection reset by peer"), Fake{3}},
                      {}};
        auto outcome = run_in_order(runtime, script);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, WebsiteConnectError::Kind::refused);
        EXPECT_EQ(script.tried, (std::vector<std::size_t>{0, 1}));
    }
    {
        Script script{{Error("Connection refused"), Error("Network is unreachable")}, {}};
        auto outcome = run_in_order(runtime, script);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, WebsiteConnectError::Kind::other);
        EXPECT_EQ(outcome.error().error.message(), "Network is unreachable");
    }
    {
        Script script{{Error("Connection refused"), Fake{2}, Fake{3}}, {}};
        auto outcome = run_in_order(runtime, script);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->id, 2);
        EXPECT_EQ(script.tried, (std::vector<std::size_t>{0, 1}));
    }
}

TEST(ConnectIpv4ThenIpv6, ChoosesTheFamilyAndTheErrorToReport) {
    using Kind = WebsiteConnectError::Kind;
    auto fail = [](Kind kind, const char* text = "") {
        WebsiteConnectError e{kind, Error(text)};
        return ConnectResult<Fake>(boost::system::in_place_error, e);
    };
    auto win = [](int id) { return ConnectResult<Fake>(boost::system::in_place_value, Fake{id}); };
    struct Case {
        const char* name;
        ConnectResult<Fake> v4, v6;
        int id;             // the stream used, 0: an error
        const char* error;  // when no stream
        bool v6_tried;
    } cases[] = {
        {"IPv4 connects", win(4), win(6), 4, "", false},
        {"no IPv4 address, IPv6 connects", fail(Kind::no_address), win(6), 6, "", true},
        {"no IPv4 address, IPv6 fails", fail(Kind::no_address), fail(Kind::other, "v6 broke"), 0, "v6 broke", true},
        {"no address at all", fail(Kind::no_address), fail(Kind::no_address), 0, "website address did not resolve",
         true},
        {"no IPv4 address, IPv6 refused", fail(Kind::no_address), fail(Kind::refused), 0,
         "website address did not resolve", true},
        {"IPv4 refused", fail(Kind::refused), win(6), 0, "website refused the connection", false},
        {"IPv4 fails, IPv6 connects", fail(Kind::other, "v4 broke"), win(6), 6, "", true},
        {"IPv4 fails, IPv6 refused", fail(Kind::other, "v4 broke"), fail(Kind::refused), 0, "v4 broke", true},
        {"IPv4 fails, IPv6 fails", fail(Kind::other, "v4 broke"), fail(Kind::other, "v6 broke"), 0, "v4 broke", true},
    };
    base::async::Runtime runtime(2);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<Family, int> tries;
        auto connect = [&](Family family) -> asio::awaitable<ConnectResult<Fake>> {
            ++tries[family];
            co_return family == Family::ipv4 ? c.v4 : c.v6;
        };
        auto outcome = runtime.block_on(connect_ipv4_then_ipv6<Fake>(connect));
        if (c.id) {
            ASSERT_TRUE(outcome) << outcome.error().message();
            EXPECT_EQ(outcome->id, c.id);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().message(), c.error);
        }
        EXPECT_EQ(tries[Family::ipv4], 1);
        EXPECT_EQ(tries[Family::ipv6], c.v6_tried ? 1 : 0);
    }
}

}  // namespace
}  // namespace quill::webclient
