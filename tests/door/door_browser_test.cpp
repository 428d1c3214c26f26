// The door as Chromium meets it: a page on another loopback port joins with the token and reads the answer
// through CORS; a page whose origin is another address of the loopback network is refused and no agent joins.

#include "door_fixture.hpp"

#include "support/cdp_browser.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <nlohmann/json.hpp>

namespace quill::door::test {
namespace {

namespace asio = boost::asio;

class DoorInChromium : public ServedDoor {
protected:
    // A blank page of its own served at ip, the origin the browser's requests to the door come from.
    std::string serve_page(const std::string& ip) {
        auto bound = base::http::Server::bind(io_, ip, 0);
        EXPECT_TRUE(bound) << bound.error().message();
        if (!bound) return {};
        std::shared_ptr<base::http::Server> page = std::move(*bound);
        base::http::Router router;
        router.add("GET", "/", base::http::PlainHandler([](base::http::Request&) {
            return base::http::Response::with_body(200, "text/html; charset=utf-8", "<!doctype html><title>p</title>");
        }));
        asio::co_spawn(io_, page->run(std::move(router)), asio::detached);
        pages_.push_back(page);
        return "http://" + ip + ":" + std::to_string(page->local_address().port) + "/";
    }
    void TearDown() override {
        browser_.reset();
        for (auto& p : pages_) p->stop();
        ServedDoor::TearDown();
    }

    // A fetch to the door from the page: the answer's status and body, or the fetch's own failure.
    std::string fetch_join() {
        const std::string script = "fetch('http://127.0.0.1:" + std::to_string(port_) +
                                   "/agents', {method: 'POST', headers: {'Authorization': 'Bearer " + TOKEN +
                                   "', 'Content-Type': 'application/json'}, body: '{\"label\":\"web\"}'})"
                                   ".then(async r => r.status + ' ' + await r.text(), e => 'failed: ' + e.message)";
        auto value = browser_->evaluate(script);
        EXPECT_TRUE(value) << value.error().message();
        return value && value->is_string() ? value->get<std::string>() : std::string();
    }

    std::unique_ptr<quill::test::CdpBrowser> browser_;
    std::vector<std::shared_ptr<base::http::Server>> pages_;
};

TEST_F(DoorInChromium, ALoopbackPageJoinsThroughCorsAndAnotherOriginIsRefused) {
    auto started = quill::test::CdpBrowser::start();
    ASSERT_TRUE(started) << started.error().message();
    browser_ = std::move(*started);

    const std::string local = serve_page("127.0.0.1");
    ASSERT_TRUE(browser_->navigate(local));
    const std::string joined = fetch_join();
    ASSERT_EQ(joined.substr(0, 4), "200 ") << joined;
    EXPECT_EQ(nlohmann::json::parse(joined.substr(4))["label"], "web");
    EXPECT_EQ(registry_->agent_count(), 1u);

    const std::string other = serve_page("127.0.0.2");
    ASSERT_TRUE(browser_->navigate(other));
    const std::string refused = fetch_join();
    EXPECT_EQ(refused.substr(0, 7), "failed:") << refused;
    EXPECT_EQ(registry_->agent_count(), 1u);
}

}  // namespace
}  // namespace quill::door::test
