// The website's HTTP API against the fake website: the request texts, bodies framed by length, by chunks and by
// the close, on each family and over TLS, the reply limits, and every broken or stalled reply an error.

#include "webclient/website_http.hpp"

#include "base/async/runtime.hpp"
#include "base/tls/client_context.hpp"
#include "support/fake_website.hpp"
#include "webclient/refusal.hpp"

#include <gtest/gtest.h>

namespace quill::webclient {
namespace {

using namespace std::chrono_literals;
using test::FakeWebsite;
using test::HttpAnswer;

class WebsiteHttp : public testing::Test {
protected:
    base::Result<HttpReply> get(const std::string& site, const std::string& path, std::size_t cap,
                                TimeLimits limits = {}) {
        return runtime_.block_on(website_http_get(site, path, cap, limits));
    }
    base::Result<HttpReply> post(const std::string& site, const std::string& path, const std::string& body,
                                 TimeLimits limits = {}) {
        return runtime_.block_on(website_post_json(site, path, body, limits));
    }

    base::async::Runtime runtime_{4};
};

std::string download_bytes() {
    std::string bytes;
    for (int i = 0; i < 100000; ++i) bytes.push_back(static_cast<char>(i * 7));
    return bytes;
}

TEST_F(WebsiteHttp, GetFramesEveryBodyOnEachFamilyAndOverTls) {
    struct Where {
        bool tls, v6;
    } places[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto& where : places) {
        SCOPED_TRACE(std::string(where.tls ? "TLS" : "plain") + (where.v6 ? " IPv6" : " IPv4"));
        FakeWebsite site({.tls = where.tls, .ipv4 = !where.v6, .ipv6 = where.v6});
        if (where.tls) {
            ASSERT_TRUE(base::tls::add_trust_anchor_pem(site.ca_pem()));
        }
        site.answer("GET", "/api/agent/release", HttpAnswer::json(200, R"({"build":73})"));
        HttpAnswer download;
        download.body = download_bytes();
        download.framing = HttpAnswer::Framing::chunked;
        download.chunk_size = 7000;
        site.answer("GET", "/download/quillrest.exe", download);
        HttpAnswer until_close;
        until_close.body = "up to the close";
        until_close.framing = HttpAnswer::Framing::close;
        site.answer("GET", "/close", until_close);

        auto release = get(site.site() + "/", "/api/agent/release", 65536);
        ASSERT_TRUE(release) << release.error().message();
        EXPECT_EQ(release->status, 200);
        EXPECT_EQ(release->body, R"({"build":73})");
        auto program = get(site.site(), "/download/quillrest.exe", 41 * 1024 * 1024);
        ASSERT_TRUE(program) << program.error().message();
        EXPECT_EQ(program->body, download.body);
        auto closed = get(site.site(), "/close", 65536);
        ASSERT_TRUE(closed) << closed.error().message();
        EXPECT_EQ(closed->body, "up to the close");
        auto missing = get(site.site(), "/nothing/here", 65536);
        ASSERT_TRUE(missing) << missing.error().message();
        EXPECT_EQ(missing->status, 404);

        // One request per connection, with the Host header and "Connection: close" and nothing else.
        auto requests = site.requests();
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(site.connections(), 4u);
        EXPECT_EQ(requests[0].target, "/api/agent/release");
        ASSERT_EQ(requests[0].headers.size(), 2u);
        std::string host = where.tls && !where.v6 ? "localhost" : where.v6 ? "[::1]" : "127.0.0.1";
        EXPECT_EQ(requests[0].headers[0], std::make_pair(std::string("Host"), host + ":" + std::to_string(site.port())));
        EXPECT_EQ(requests[0].headers[1], std::make_pair(std::string("Connection"), std::string("close")));
    }
}

TEST_F(WebsiteHttp, PostSendsJsonAndGivesTextForEveryStatus) {
    FakeWebsite site;
    site.answer("POST", "/api/agent/enroll", HttpAnswer::json(200, "{\"apiToken\":\"ok\xff\"}"));
    site.answer("POST", "/api/agent/kick", HttpAnswer::json(403, R"({"error":"not yours"})"));
    const std::string body = R"({"email":"a@example.test","password":"p\u00e9"})";

    auto enrolled = post(site.site(), "/api/agent/enroll", body);
    ASSERT_TRUE(enrolled) << enrolled.error().message();
    EXPECT_EQ(enrolled->status, 200);
    EXPECT_EQ(enrolled->body, "{\"apiToken\":\"ok\xef\xbf\xbd\"}");  // the bad byte replaced
    auto kicked = post(site.site(), "/api/agent/kick", "{}");
    ASSERT_TRUE(kicked) << kicked.error().message();
    EXPECT_EQ(kicked->status, 403);
    EXPECT_EQ(kicked->body, R"({"error":"not yours"})");

    auto requests = site.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, body);
    std::vector<std::pair<std::string, std::string>> expected{
        {"Host", "127.0.0.1:" + std::to_string(site.port())},
        {"Content-Type", "application/json"},
        {"Connection", "close"},
        {"Content-Length", std::to_string(body.size())}};
    EXPECT_EQ(requests[0].headers, expected);
}

TEST_F(WebsiteHttp, ReplyLimitsCountTheRawReply) {
    FakeWebsite site;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
    site.answer("GET", "/exact", HttpAnswer::bytes(reply));
    auto exactly = get(site.site(), "/exact", reply.size());
    ASSERT_TRUE(exactly) << exactly.error().message();
    EXPECT_EQ(exactly->body, "0123456789");
    auto over = get(site.site(), "/exact", reply.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "response is too large");

    // The POST's fixed limit.
    std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    site.answer("POST", "/api/agent/rotate", HttpAnswer::bytes(head + std::string(POST_REPLY_LIMIT - head.size(), 'a')));
    auto at_limit = post(site.site(), "/api/agent/rotate", "{}");
    ASSERT_TRUE(at_limit) << at_limit.error().message();
    EXPECT_EQ(at_limit->body.size(), POST_REPLY_LIMIT - head.size());
    site.answer("POST", "/api/agent/revoke", HttpAnswer::bytes(head + std::string(POST_REPLY_LIMIT, 'a')));
    auto too_big = post(site.site(), "/api/agent/revoke", "{}");
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "response is too large");
}

TEST_F(WebsiteHttp, BrokenRepliesAndUnreachableSitesAreErrors) {
    FakeWebsite site;
    site.answer("GET", "/short", HttpAnswer::bytes("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nhelloEXTRA"));
    site.answer("GET", "/headless", HttpAnswer::bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"));
    site.answer("GET", "/nothing", HttpAnswer::bytes(""));
    HttpAnswer cut_chunks;
    cut_chunks.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
    site.answer("GET", "/cut", cut_chunks);
    HttpAnswer reset;
    reset.reset = true;
    site.answer("GET", "/reset", reset);

    for (const char* path : {"/short", "/headless", "/nothing", "/cut"}) {
        auto reply = get(site.site(), path, 65536);
        ASSERT_FALSE(reply) << path;
        EXPECT_EQ(reply.error().message(), "response was incomplete") << path;
    }
    auto was_reset = get(site.site(), "/reset", 65536);
    ASSERT_FALSE(was_reset);
    EXPECT_TRUE(is_refusal_error(was_reset.error())) << was_reset.error().message();

    // Nobody listens: IPv4 is refused by the system, and with no IPv6 address its error stands.
    std::uint16_t closed_port;
    {
        FakeWebsite gone;
        closed_port = gone.port();
    }
    auto unreachable = get("http://127.0.0.1:" + std::to_string(closed_port), "/", 65536);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message(), "Connection refused");

    // Plain text to anyone but this computer is not even tried.
    auto plain = post("http://quill.example", "/api/agent/enroll", "{}");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message().rfind("website address is not usable", 0), 0u);

    FakeWebsite untrusted({.tls = true});
    auto unknown = get(untrusted.site(), "/api/agent/release", 65536);
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().message().find("certificate verify failed"), std::string::npos)
        << unknown.error().message();
    EXPECT_TRUE(untrusted.requests().empty());
}

// A reply that stops half-way ends after the idle limit instead of holding the caller.
TEST_F(WebsiteHttp, StalledExchangesEndAtTheIdleLimit) {
    const TimeLimits limits{1s, 1s, 300ms};
    FakeWebsite site;
    HttpAnswer half;
    half.body = std::string(1000, 'x');
    half.stall_after = 100;
    site.answer("GET", "/api/agent/release", half);
    auto reply = get(site.site(), "/api/agent/release", 65536, limits);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "the website stopped answering: nothing came within 300 ms");
    EXPECT_FALSE(is_refusal_error(reply.error()));

    HttpAnswer silent;
    silent.stall_after = 0;
    site.answer("POST", "/api/agent/enroll", silent);
    auto posted = post(site.site(), "/api/agent/enroll", "{}", limits);
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().message(), "the website stopped answering: nothing came within 300 ms");

    FakeWebsite tls_stall({.tls = true});
    ASSERT_TRUE(base::tls::add_trust_anchor_pem(tls_stall.ca_pem()));
    tls_stall.set_on_connect(test::OnConnect::stall);
    auto handshake = get(tls_stall.site(), "/", 65536, {1s, 300ms, 1s});
    ASSERT_FALSE(handshake);
    EXPECT_EQ(handshake.error().message(), "the website did not finish the TLS handshake within 300 ms");
}

}  // namespace
}  // namespace quill::webclient
