// A test copy's watch routes on the wire, spoken to with a plain HTTP client: the boot token's one use and the
// cookie it gives, the watch token in its cookie or header against hostile Host, Origin and Cookie values, the
// report's size limit, and the WebSocket upgrade behind the same checks.

#include "page/page_server.hpp"
#include "page/watch_routes.hpp"
#include "page_fixture.hpp"
#include "state/watch_values.hpp"
#include "support/files.hpp"

#include <boost/asio/co_spawn.hpp>

#include <atomic>

namespace quill::page::test {
namespace {

class WatchRoutes : public ServedPage {
protected:
    void SetUp() override {
        ServedPage::SetUp();
        if (!state::WATCH_TOKEN.get()) {
            ASSERT_TRUE(state::write_watch_files(*page_test_copy().config_dir));
        }
        services_.watch_signalling = [this](std::shared_ptr<base::http::WebSocket>,
                                            std::shared_ptr<state::PublicState>) -> boost::asio::awaitable<void> {
            ++bridges_;
            co_return;  // the connection ends with the socket
        };
        serve();
    }

    std::string token() const { return *state::WATCH_TOKEN.get(); }
    std::vector<std::string> boot_left() const { return state::BOOT_TOKENS.get()->left(); }
    std::string boot_file() const { return quill::test::read_all(*page_test_copy().config_dir / "boot.once"); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

    // A GET with exactly these headers besides the Host (which a "host" entry replaces), empty values included.
    std::optional<Answer> get_with(const std::string& path, const std::vector<std::pair<std::string, std::string>>& extra) {
        std::string text = "GET " + path + " HTTP/1.1\r\n";
        bool host_given = false;
        for (const auto& [name, value] : extra) host_given = host_given || name == "host";
        if (!host_given) text += "Host: " + host() + "\r\n";
        for (const auto& [name, value] : extra) text += name + ": " + value + "\r\n";
        return exchange(port(), text + "Connection: close\r\n\r\n");
    }

    std::atomic<int> bridges_{0};
};

// A page handed a copy that is not a test copy (whatever else this process runs): the routes are not in the
// table, and each handler answers 404 on its own with an empty body.
TEST(WatchOutsideATestCopy, EveryWatchPathAnswers404) {
    const state::TestCopy normal;
    auto router = build_page_router(state::make_public_state(state::Saved{}), PageServices{});
    for (const char* path : {"/watch", "/watch/boot", "/watch/signal", "/watch/report"}) {
        EXPECT_EQ(router.allowed_methods(path), "") << path;
    }
    base::http::Headers headers;
    headers.add("host", "127.0.0.1:18740");
    headers.add("x-quillrest-watch", std::string(64, 'a'));
    EXPECT_EQ(watch_page(normal, headers).status, 404u);
    EXPECT_EQ(watch_boot(normal, "once=" + std::string(64, 'a'), headers).status, 404u);
    EXPECT_EQ(watch_report_get(normal, headers).status, 404u);
    const auto post = watch_report_post(normal, headers, "{}");
    EXPECT_EQ(post.status, 404u);
    EXPECT_EQ(post.body, "");
}

TEST(WatchAddress, TheBootQueryBecomesTheWatchAddress) {
    struct Case {
        std::map<std::string, std::string> query;
        std::string address;
    };
    const std::vector<Case> cases = {
        {{}, "/watch?phase=hardware&seconds=60&loss=0"},
        {{{"phase", "soft-ware"}}, "/watch?phase=software&seconds=60&loss=0"},
        {{{"seconds", "!!!"}}, "/watch?phase=hardware&seconds=60&loss=0"},
        {{{"phase", std::string(30, 'p')}}, "/watch?phase=" + std::string(24, 'p') + "&seconds=60&loss=0"},
        {{{"loss", "yes"}}, "/watch?phase=hardware&seconds=60&loss=0"},
        {{{"loss", "1"}, {"seconds", "10"}}, "/watch?phase=hardware&seconds=10&loss=1"},
        {{{"level", "+3"}}, "/watch?phase=hardware&seconds=60&loss=0&level=3"},
        {{{"level", "03"}}, "/watch?phase=hardware&seconds=60&loss=0&level=3"},
        {{{"level", "0"}}, "/watch?phase=hardware&seconds=60&loss=0&level=0"},
        {{{"level", "4"}}, "/watch?phase=hardware&seconds=60&loss=0"},
        {{{"level", "-1"}}, "/watch?phase=hardware&seconds=60&loss=0"},
        {{{"level", ""}}, "/watch?phase=hardware&seconds=60&loss=0"},
        {{{"level", "256"}}, "/watch?phase=hardware&seconds=60&loss=0"},
        {{{"level", "+"}}, "/watch?phase=hardware&seconds=60&loss=0"},
        {{{"phase", "<script>\"x\""}}, "/watch?phase=scriptx&seconds=60&loss=0"},
    };
    for (const auto& c : cases) EXPECT_EQ(watch_address(c.query), c.address) << testing::PrintToString(c.query);
}

TEST(WatchCredential, TheHeaderIsTakenWholeAndAnEmptyCookieEndsTheCookieSearch) {
    base::http::Headers headers;
    headers.add("x-quillrest-watch", " token\t");
    EXPECT_EQ(presented_credential(headers), " token\t");
    headers.add("cookie", "qr_watch=; qr_watch=second");
    EXPECT_EQ(presented_credential(headers), " token\t");
    base::http::Headers unreadable;
    unreadable.add("x-quillrest-watch", "t\x7f");
    EXPECT_EQ(presented_credential(unreadable), "");
}

TEST_F(WatchRoutes, ABootTokenWorksOnceAndGivesTheCookie) {
    const auto tokens = boot_left();
    ASSERT_EQ(tokens.size(), 3u);
    auto boot = get("/watch/boot?once=" + tokens[1] + "&seconds=10&loss=1&level=%2B3&phase=ci");
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->status, 200u);
    EXPECT_EQ(boot->body, "<!DOCTYPE html><meta charset=\"utf-8\"><script>location.replace("
                          "\"/watch?phase=ci&seconds=10&loss=1&level=3\")</script>");
    EXPECT_EQ(boot->header("set-cookie"), "qr_watch=" + token() + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(boot->header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(boot_file(), tokens[0] + "\n" + tokens[2]);
    EXPECT_EQ(get("/watch/boot?once=" + tokens[1])->status, 403u) << "used up";

    // Refusals that leave the token good: a foreign token, a hostile Host or Origin, a run time the page
    // cannot read, a query that cannot be read.
    struct Refusal {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    const std::vector<Refusal> refusals = {
        {"/watch/boot?once=" + std::string(64, 'a'), {}, 403},
        {"/watch/boot?once=" + tokens[0].substr(0, 63), {}, 403},
        {"/watch/boot?once=" + tokens[0] + "x", {}, 403},
        {"/watch/boot", {}, 403},
        {"/watch/boot?once=" + tokens[0], {{"origin", ""}}, 403},  // empty Origin refused here
        {"/watch/boot?once=" + tokens[0], {{"origin", "null"}}, 403},
        {"/watch/boot?once=" + tokens[0], {{"origin", "http://evil.example"}}, 403},
        {"/watch/boot?once=" + tokens[0], {{"origin", "https://" + host()}}, 403},
        {"/watch/boot?once=" + tokens[0] + "&seconds=30s", {}, 400},
        {"/watch/boot?once=" + tokens[0] + "&seconds=%2030", {}, 200},  // " 30" keeps its digits
        {"/watch/boot?once=" + tokens[2] + "&phase=%zz", {}, 400},
    };
    for (const auto& r : refusals) {
        auto answer = get_with(r.target, r.headers);
        ASSERT_TRUE(answer) << r.target;
        EXPECT_EQ(answer->status, r.status) << r.target;
        if (r.status != 200) {
            EXPECT_EQ(answer->body, "") << r.target;
            EXPECT_FALSE(answer->header("set-cookie")) << r.target;
        }
    }
    EXPECT_EQ(boot_left(), std::vector<std::string>{tokens[2]}) << "only the accepted request used a token";
    EXPECT_EQ(get("/watch/boot?once=" + tokens[2] + "&seconds=30s")->status, 400u);
    EXPECT_EQ(get("/watch/boot?once=" + tokens[2])->status, 200u) << "the 400 left the token good";
    EXPECT_EQ(get("/watch/boot?once=" + tokens[2])->status, 403u) << "a fourth boot";
    EXPECT_EQ(boot_file(), "");
}

TEST_F(WatchRoutes, ThePageTakesTheWatchTokenFromItsCookieOrHeaderOnly) {
    const std::string right = token();
    const std::string wrong = std::string(64, '0');
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        const char* why;
    };
    const std::vector<Case> cases = {
        {{}, 403, "nothing presented"},
        {{{"x-quillrest-watch", right}}, 200, "the header"},
        {{{"cookie", "qr_watch=" + right}}, 200, "the cookie"},
        {{{"cookie", "a=1;  qr_watch= " + right + " ; b=2"}}, 200, "the cookie among others, blanks around"},
        {{{"cookie", "qr_watch =" + right}}, 403, "the name is not trimmed"},
        {{{"cookie", "qr_watch=; other=" + right}, {"x-quillrest-watch", right}}, 200, "an empty cookie, then the header"},
        {{{"cookie", "qr_watch=" + wrong}, {"x-quillrest-watch", right}}, 403, "a wrong cookie wins over the header"},
        {{{"cookie", "QR_WATCH=" + right}}, 403, "the cookie's name is case-sensitive"},
        {{{"cookie", "qr_watch=" + right + "\x80"}, {"x-quillrest-watch", right}}, 200, "an unreadable cookie is skipped"},
        {{{"x-quillrest-watch", right + "0"}}, 403, "a longer credential"},
        {{{"x-quillrest-watch", right.substr(0, 63)}}, 403, "a shorter credential"},
        {{{"x-quillrest-watch", right}, {"origin", "https://" + host()}}, 403, "an https Origin"},
        {{{"x-quillrest-watch", right}, {"origin", "http://other.example:1"}}, 403, "another host"},
        {{{"x-quillrest-watch", right}, {"origin", "null"}}, 403, "Origin null"},
        {{{"x-quillrest-watch", right}, {"origin", ""}}, 200, "an empty Origin counts as absent"},
        {{{"x-quillrest-watch", right}, {"origin", "http://" + host()}}, 200, "the page's own Origin"},
        {{{"x-quillrest-watch", right}, {"origin", "http://LOCALHOST:" + std::to_string(port())}}, 200, "localhost"},
    };
    for (const auto& c : cases) {
        auto answer = get_with("/watch", c.headers);
        ASSERT_TRUE(answer) << c.why;
        EXPECT_EQ(answer->status, c.status) << c.why;
        if (c.status == 200) {
            EXPECT_TRUE(contains(answer->body, "<title>Quillrest watch</title>")) << c.why;
            EXPECT_FALSE(contains(answer->body, "http://")) << "no address but the page's own";
            EXPECT_EQ(answer->header("content-security-policy"),
                      "frame-ancestors 'none'; form-action 'self'; base-uri 'none'; object-src 'none'");
        } else {
            EXPECT_EQ(answer->body, "") << c.why;
        }
    }
    // The page guard answers a hostile Host before the route does.
    auto foreign = get_with("/watch", {{"host", "evil.example"}, {"x-quillrest-watch", right}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403u);
}

TEST_F(WatchRoutes, TheReportKeepsUpTo32000BytesAsTheyCame) {
    const std::vector<std::pair<std::string, std::string>> with_token{{"x-quillrest-watch", token()},
                                                                       {"content-type", "application/json"}};
    auto empty = get_with("/watch/report", with_token);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200u);
    EXPECT_EQ(empty->body, "{}");
    EXPECT_EQ(empty->header("content-type"), "application/json");

    const std::string full(32'000, 'r');
    EXPECT_EQ(post("/watch/report", full, with_token)->status, 204u);
    EXPECT_EQ(get_with("/watch/report", with_token)->body, full);
    auto over = post("/watch/report", full + "x", with_token);
    EXPECT_EQ(over->status, 413u);
    EXPECT_EQ(over->body, "");
    EXPECT_EQ(post("/watch/report", "not json at all", {{"content-type", "application/json"}})->status, 403u);
    EXPECT_EQ(post("/watch/report", "forged", {{"x-quillrest-watch", token()}, {"origin", "http://evil.example"}})
                  ->status,
              403u);
    EXPECT_EQ(get_with("/watch/report", with_token)->body, full) << "refused posts change nothing";
    EXPECT_EQ(get("/watch/report")->status, 403u);
}

TEST_F(WatchRoutes, TheSignalUpgradesOnlyWithTheWatchToken) {
    const std::string upgrade_head = "GET /watch/signal HTTP/1.1\r\nHost: " + host() +
                                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    auto plain = get_with("/watch/signal", {{"x-quillrest-watch", token()}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400u) << "not an upgrade";
    auto refused = exchange(port(), upgrade_head + "\r\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403u);
    EXPECT_EQ(bridges_, 0);

    auto accepted = exchange(port(), upgrade_head + "Cookie: qr_watch=" + token() + "\r\n\r\n");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 101u);
    EXPECT_EQ(bridges_, 1);
}

}  // namespace
}  // namespace quill::page::test
