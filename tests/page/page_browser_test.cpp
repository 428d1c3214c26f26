// The page in headless Chromium, served by a test copy on its own port: the browser's own form posts pass the
// guard and change the saved switches; a page on another loopback port cannot post to it or frame it.

#include "base/http/router.hpp"
#include "base/http/server.hpp"
#include "page_fixture.hpp"
#include "support/cdp_browser.hpp"
#include "support/captured_lines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

namespace quill::page::test {
namespace {

namespace asio = boost::asio;
namespace http = base::http;
using quill::test::CdpBrowser;

// Another site on this computer: a page that posts a form to the local page (with the right key, which it should
// never know) and one that frames it.
class OtherSite {
public:
    OtherSite(std::uint16_t page_port, std::string page_key) {
        const std::string target = "http://127.0.0.1:" + std::to_string(page_port);
        http::Router router;
        router.add("GET", "/post", [target, page_key](http::Request&) {
            return http::Response::with_body(200, "text/html; charset=utf-8",
                                             "<!DOCTYPE html><html><body><form method=\"post\" action=\"" + target +
                                                 "/sharing\"><input type=\"hidden\" name=\"k\" value=\"" + page_key +
                                                 "\"></form><script>document.forms[0].submit()</script></body></html>");
        });
        router.add("GET", "/frame", [target](http::Request&) {
            return http::Response::with_body(
                200, "text/html; charset=utf-8",
                "<!DOCTYPE html><html><body><iframe src=\"" + target + "/\"></iframe></body></html>");
        });
        auto bound = http::Server::bind(io_, "127.0.0.1", 0);
        if (!bound) throw std::runtime_error(bound.error().message());
        server_ = std::move(*bound);
        served_ = asio::co_spawn(io_, server_->run(std::move(router)), asio::use_future);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~OtherSite() {
        server_->stop();
        served_.wait_for(std::chrono::seconds(5));
        io_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_->local_address().port) + path;
    }

private:
    asio::io_context io_;
    std::unique_ptr<http::Server> server_;
    std::future<void> served_;
    std::thread thread_;
};

class PageInChromium : public ServedPage {
protected:
    void SetUp() override {
        ServedPage::SetUp();
        auto started = CdpBrowser::start();
        ASSERT_TRUE(started) << started.error().message();
        browser_ = std::move(*started);
        with_saved(signed_in_saved());
        serve();
        page_url_ = "http://127.0.0.1:" + std::to_string(port()) + "/";
    }
    void TearDown() override {
        browser_.reset();
        ServedPage::TearDown();
    }

    // Clicks the submit button of the form posting to `action` and waits for the page that answers.
    // The old document is marked first, so that a condition already true before the answer arrives cannot pass.
    void submit(const std::string& action, const std::string& then_true) {
        auto clicked = browser_->evaluate("window.quillBeforeSubmit = true; document.querySelector('form[action=\"" +
                                          action + "\"] button').click()");
        ASSERT_TRUE(clicked) << clicked.error().message();
        auto landed = browser_->wait_until("!window.quillBeforeSubmit && document.readyState === 'complete' && (" +
                                           then_true + ")");
        ASSERT_TRUE(landed) << landed.error().message();
    }

    std::unique_ptr<CdpBrowser> browser_;
    std::string page_url_;
};

TEST_F(PageInChromium, TheBrowsersOwnFormsPassTheGuardAndPersist) {
    ASSERT_TRUE(browser_->navigate(page_url_));
    auto key = browser_->evaluate("document.querySelector('input[name=k]').value");
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, state_->page_key);

    quill::test::CapturedLines quiet;  // the expected lines stay out of the test's output
    submit("/sharing", "document.querySelector('form[action=\"/sharing\"] button').textContent === 'Sharing is off'");
    ASSERT_TRUE(saved_on_disk());
    EXPECT_FALSE(saved_on_disk()->sharing);

    // Tick website control and software video under "More settings" and save.
    ASSERT_TRUE(
        browser_->evaluate("document.querySelector('details.more').open = true;"
                           "document.querySelector('input[name=api]').checked = true;"
                           "document.querySelector('input[name=soft]').checked = true;"
                           "document.querySelector('input[name=updates]').checked = false; true"));
    submit("/local", "location.pathname === '/' && document.querySelector('input[name=api]').checked");
    const auto saved = saved_on_disk();
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->website_api);
    EXPECT_TRUE(saved->software_video);
    EXPECT_FALSE(saved->updates);
    EXPECT_TRUE(saved->relay);

    // The revealed token shows once; loading the page again hides it.
    const std::string token(64, 'a');
    submit("/show", "document.querySelector('textarea') !== null");
    auto shown = browser_->evaluate("document.querySelector('textarea').value");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, token);
    ASSERT_TRUE(browser_->navigate(page_url_));
    auto hidden = browser_->evaluate("document.body.innerHTML.includes('" + token + "')");
    ASSERT_TRUE(hidden);
    EXPECT_EQ(*hidden, false);
}

TEST_F(PageInChromium, AnotherLoopbackSiteCanNeitherPostToItNorFrameIt) {
    OtherSite other(port(), state_->page_key);
    const state::Saved before = saved_now();

    // The other site's page posts to ours as soon as it loads, so its own address may never be seen as loaded:
    // only the answer to the post is waited for.
    ASSERT_TRUE(browser_->command("Page.navigate", {{"url", other.url("/post")}}));
    auto refused = browser_->wait_until("document.body && document.body.innerText.startsWith('Open this page at')");
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(saved_now(), before);
    EXPECT_FALSE(saved_on_disk());

    ASSERT_TRUE(browser_->navigate(other.url("/frame")));
    auto tree = browser_->command("Page.getFrameTree");
    ASSERT_TRUE(tree);
    // The child frame never shows the page: Chromium puts its error page there instead.
    const auto children = (*tree)["frameTree"].value("childFrames", nlohmann::json::array());
    ASSERT_EQ(children.size(), 1u) << tree->dump();
    const auto frame = children[0]["frame"];
    EXPECT_TRUE(frame.value("url", "").starts_with("chrome-error://")) << frame.dump();
    EXPECT_EQ(frame.value("unreachableUrl", ""), page_url_) << frame.dump();
}

}  // namespace
}  // namespace quill::page::test
