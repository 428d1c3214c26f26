// The page's shared request rules: form fields, the page key, the Host and Origin checks and the guard itself
// (called directly, so sources that loopback cannot produce are covered too).

#include "page/page_guard.hpp"
#include "page/page_services.hpp"
#include "page/page_request.hpp"
#include "page_fixture.hpp"
#include "support/captured_lines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quill::page::test {
namespace {

namespace http = base::http;

TEST(FormField, DecodesTheFirstFieldOfThatNameOnly) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"k=a%2Bb+c", "a+b c"},
        {"k=%zz", "%zz"},
        {"k=%4", "%4"},
        {"k=%", "%"},
        {"x=1&k", ""},              // no "=" after k: not a field
        {"k=1&k=2", "1"},           // later ones ignored
        {"%6B=1", ""},              // names are not decoded
        {"&&k=&k=2", ""},           // empty pieces count; an empty value is empty
        {"a=1&k=x=y", "x=y"},       // the value runs past a second "="
        {"k=%C3%A9", "\xC3\xA9"},   // é
        {"k=%FF", "\xEF\xBF\xBD"},  // not UTF-8: U+FFFD
        {"K=1", ""},                // names compare byte for byte
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(form_field(c.body, "k"), c.expected) << c.body;
}

TEST(HostHeader, NamesOnlyThisPageWithItsPort) {
    const std::string port = std::to_string(page_test_copy().page_port);
    const std::string other = std::to_string(page_test_copy().page_port == 18740 ? 18741 : 18740);
    struct Case {
        std::string host;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + port, true},
        {"LOCALHOST:" + port, true},
        {"LocalHost:" + port, true},
        {"  127.0.0.1:" + port + "\t", true},
        {"127.0.0.1", false},
        {"localhost", false},
        {"127.0.0.1:80", false},
        {"localhost:" + other, false},
        {"[::1]:" + port, false},
        {"localhost.:" + port, false},
        {"127.0.0.1:" + port + "/", false},
        {"evil.example:" + port, false},
        {"127.0.0.1:0" + port, false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_host_header(c.host), c.passes) << "[" << c.host << "]";
}

TEST(RequestOrigin, PassesOnlyThisPageOrNoOriginAtAll) {
    const std::string page = "http://127.0.0.1:" + std::to_string(page_test_copy().page_port);
    const std::string named = "http://localhost:" + std::to_string(page_test_copy().page_port);
    using O = std::optional<std::string>;
    struct Case {
        O origin;
        O site;
        bool passes;
    };
    const std::vector<Case> cases = {
        {{}, {}, true},
        {{}, "none", true},
        {{}, "same-origin", true},
        {{}, "cross-site", false},
        {{}, "same-site", false},
        {"", " ", true},  // empty values count as absent
        {"null", "same-origin", true},
        {"null", {}, false},
        {"null", "cross-site", false},
        {page, {}, true},
        {named, {}, true},
        {page, "none", true},
        {" " + page + " ", " same-origin ", true},
        {page, "same-site", false},
        {page, "Same-Origin", false},
        {"https://127.0.0.1:" + std::to_string(page_test_copy().page_port), {}, false},
        {"http://127.0.0.1:1", {}, false},
        {"http://evil.example", "same-origin", false},
        {"HTTP://127.0.0.1:" + std::to_string(page_test_copy().page_port), {}, false},
    };
    for (const auto& c : cases) {
        const auto view = [](const O& o) { return o ? std::optional<std::string_view>(*o) : std::nullopt; };
        EXPECT_EQ(check_request_origin(view(c.origin), view(c.site)), c.passes)
            << (c.origin ? std::string(*c.origin) : "(none)") << " / " << (c.site ? std::string(*c.site) : "(none)");
    }
}

// The guard on a request of our own making, with a route that answers 204 and counts its calls.
struct GuardRun {
    http::Response response;
    int route_calls = 0;
};

GuardRun run_guard(http::Request request, const PageServices& services = {}) {
    boost::asio::io_context io;
    GuardRun run;
    http::Next next = [&run](http::Request&) -> boost::asio::awaitable<http::Response> {
        ++run.route_calls;
        co_return http::Response::empty(204);
    };
    auto shared = std::make_shared<const PageServices>(services);
    auto guarded = [&]() -> boost::asio::awaitable<http::Response> {
        co_return co_await page_guard(shared, request, next);
    };
    auto done = boost::asio::co_spawn(io, guarded(), boost::asio::use_future);
    io.run();
    run.response = done.get();
    return run;
}

http::Request a_request(std::string method, std::optional<std::string> source_ip) {
    http::Request request;
    request.method = std::move(method);
    request.path = request.target = "/";
    request.headers.add("Host", "127.0.0.1:" + std::to_string(page_test_copy().page_port));
    if (source_ip) request.source = http::SocketAddress{*source_ip, 50000, source_ip->find(':') != std::string::npos};
    return request;
}

TEST(PageGuard, ATestCopyTakesOnlyLoopbackUntilTheViewerKnowsTheLocalAddresses) {
    ASSERT_TRUE(page_test_copy().test_copy);
    std::vector<std::string> dropped;
    PageServices services;
    services.copy = page_test_copy();
    services.report_dropped_source = [&](const http::SocketAddress& a) { dropped.push_back(a.ip); };

    EXPECT_EQ(run_guard(a_request("GET", "127.0.0.1"), services).response.status, 204u);
    EXPECT_EQ(run_guard(a_request("GET", "127.8.9.10"), services).response.status, 204u);
    EXPECT_EQ(run_guard(a_request("GET", "::1"), services).response.status, 204u);
    for (const char* outside : {"192.168.1.5", "::ffff:127.0.0.1", "fe80::1"}) {
        auto run = run_guard(a_request("GET", outside), services);
        EXPECT_EQ(run.response.status, 403u) << outside;
        EXPECT_EQ(run.route_calls, 0);
    }
    EXPECT_EQ(dropped, (std::vector<std::string>{"192.168.1.5", "::ffff:127.0.0.1", "fe80::1"}));

    // Once the test viewer knows this computer's own addresses, those pass too.
    services.is_local_address = [](const http::SocketAddress& a) { return a.ip == "192.168.1.5"; };
    EXPECT_EQ(run_guard(a_request("GET", "192.168.1.5"), services).response.status, 204u);
    EXPECT_EQ(run_guard(a_request("GET", "192.168.1.6"), services).response.status, 403u);

    quill::test::CapturedLines captured;
    auto no_source = run_guard(a_request("GET", std::nullopt), services);
    const std::string err = captured.err();
    EXPECT_EQ(no_source.response.status, 403u);
    EXPECT_EQ(no_source.route_calls, 0);
    EXPECT_NE(err.find("Quillrest test viewer: dropped a connection with no source address\n"), std::string::npos);
}

// Without a test viewer the refused sources are logged, each at most once a second, and what the page remembers
// for that stays bounded however many sources send.
TEST(PageGuard, TheDefaultDropReportLogsEachSourceOnceASecondAndForgets) {
    quill::test::CapturedLines captured;
    PageServices services;
    services.copy = page_test_copy();
    EXPECT_EQ(run_guard(a_request("GET", "192.168.1.5"), services).response.status, 403u);
    EXPECT_EQ(run_guard(a_request("GET", "192.168.1.6"), services).response.status, 403u);
    EXPECT_EQ(captured.err(),
              "Quillrest test viewer: dropped a packet from 192.168.1.5\n"
              "Quillrest test viewer: dropped a packet from 192.168.1.6\n");

    DroppedSourceLog log;
    const auto start = std::chrono::steady_clock::now();
    const auto source = [](int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
    int logged = 0;
    for (int i = 0; i < 5000; ++i) logged += log.should_log(source(i), start + std::chrono::microseconds(i));
    EXPECT_LE(log.remembered(), DroppedSourceLog::MAX_REMEMBERED);
    EXPECT_EQ(logged, static_cast<int>(DroppedSourceLog::MAX_REMEMBERED));
    EXPECT_FALSE(log.should_log(source(0), start + std::chrono::milliseconds(999)));

    // A second on, the old ones make room: a new source and an old one are logged again.
    const auto later = start + DroppedSourceLog::WINDOW + std::chrono::milliseconds(10);
    EXPECT_TRUE(log.should_log("10.1.0.1", later));
    EXPECT_TRUE(log.should_log(source(0), later));
    EXPECT_FALSE(log.should_log(source(0), later + std::chrono::milliseconds(500)));
    // Only fills the record.
    for (int i = 0; i < 5000; ++i) (void)log.should_log(source(i), later + std::chrono::seconds(2 + i));
    EXPECT_LE(log.remembered(), DroppedSourceLog::MAX_REMEMBERED);
}

TEST(PageGuard, RefusalsAreBareAndPassedAnswersCarryTheSecurityHeaders) {
    auto passed = run_guard(a_request("GET", "127.0.0.1"));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"cache-control", "no-store"},
        {"x-frame-options", "DENY"},
        {"x-content-type-options", "nosniff"},
        {"referrer-policy", "same-origin"},
        {"content-security-policy", "frame-ancestors 'none'; form-action 'self'; base-uri 'none'; object-src 'none'"},
    };
    EXPECT_EQ(passed.response.headers.fields(), expected);

    auto request = a_request("POST", "127.0.0.1");
    request.headers.add("Origin", "http://127.0.0.1:1");
    auto refused = run_guard(std::move(request));
    EXPECT_EQ(refused.route_calls, 0);
    EXPECT_EQ(refused.response.status, 403u);
    EXPECT_EQ(refused.response.body,
              "Open this page at http://127.0.0.1:" + std::to_string(page_test_copy().page_port));
    EXPECT_EQ(refused.response.headers.find("x-frame-options"), nullptr);
    ASSERT_NE(refused.response.headers.find("cache-control"), nullptr);
    EXPECT_EQ(*refused.response.headers.find("cache-control"), "no-store");
}

TEST(PageGuard, HeadersWithBytesOutsideVisibleAsciiCountAsAbsent) {
    // A Host with such a byte is refused; an Origin with one counts as absent (and so may pass).
    auto host = a_request("GET", "127.0.0.1");
    host.headers.set("Host", "127.0.0.1:" + std::to_string(page_test_copy().page_port) + "\x01");
    EXPECT_EQ(run_guard(std::move(host)).response.status, 403u);

    auto no_host = a_request("GET", "127.0.0.1");
    no_host.headers.erase("Host");
    EXPECT_EQ(run_guard(std::move(no_host)).response.status, 403u);

    auto origin = a_request("POST", "127.0.0.1");
    origin.headers.add("Origin", "http://evil.example\x7f");
    EXPECT_EQ(run_guard(std::move(origin)).response.status, 204u);

    // Only the first Host counts.
    auto two_hosts = a_request("GET", "127.0.0.1");
    two_hosts.headers.add("Host", "evil.example");
    EXPECT_EQ(run_guard(std::move(two_hosts)).response.status, 204u);
}

}  // namespace
}  // namespace quill::page::test
