// The page served on its port in a test copy, spoken to over plain HTTP: the guard on the wire, the framework's
// answers behind it, bad bodies, and the routes that change the switches on this computer alone.

#include "page/message_pages.hpp"
#include "page/page_server.hpp"
#include "page_fixture.hpp"
#include "platform/sim/world.hpp"
#include "router/process_mapping.hpp"
#include "shell/tray.hpp"
#include "state/sealed_file.hpp"
#include "support/captured_lines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace quill::page::test {
namespace {

namespace sim = platform::sim;

using PageRoutes = ServedPage;

TEST_F(PageRoutes, HostVariantsAreRefusedWithTheAddressToOpen) {
    serve();
    const std::string port = std::to_string(this->port());
    const std::string refusal = "Open this page at http://127.0.0.1:" + port;
    struct Case {
        std::string host;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + port, 200},
        {"LOCALHOST:" + port, 200},
        {"127.0.0.1", 403},
        {"localhost", 403},
        {"127.0.0.1:80", 403},
        {"[::1]:" + port, 403},
        {"rebind.example:" + port, 403},
        {"127.0.0.1.nip.io:" + port, 403},
    };
    for (const auto& c : cases) {
        auto answer = exchange(this->port(), request_text("GET", "/", "", {{"Host", c.host}}));
        ASSERT_TRUE(answer) << c.host;
        EXPECT_EQ(answer->status, c.status) << c.host;
        if (c.status == 403) {
            EXPECT_EQ(answer->body, refusal);
            EXPECT_EQ(answer->header("cache-control"), "no-store");
            EXPECT_EQ(answer->header("content-type"), "text/plain; charset=utf-8");
            EXPECT_FALSE(answer->header("x-frame-options"));
        }
    }
    auto no_host = exchange(this->port(), "GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(no_host);
    EXPECT_EQ(no_host->status, 403u);
}

TEST_F(PageRoutes, TheFrameworksAnswersComeOnlyBehindTheGuardAndCarryTheHeaders) {
    serve();
    auto unknown = post("/nowhere", form(*state_));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404u);
    EXPECT_EQ(unknown->header("x-frame-options"), "DENY");
    EXPECT_EQ(unknown->header("content-security-policy"),
              "frame-ancestors 'none'; form-action 'self'; base-uri 'none'; object-src 'none'");

    auto cross = post("/nowhere", form(*state_), {{"Origin", ""}, {"Sec-Fetch-Site", "cross-site"}});
    ASSERT_TRUE(cross);
    EXPECT_EQ(cross->status, 403u);  // the guard answers before the router's 404

    auto get_kick = get("/kick");
    ASSERT_TRUE(get_kick);
    EXPECT_EQ(get_kick->status, 405u);
    EXPECT_EQ(get_kick->header("allow"), "POST");
    EXPECT_EQ(get_kick->header("referrer-policy"), "same-origin");

    auto page = get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page->header_count("cache-control"), 1u);
    EXPECT_TRUE(contains(page->body, "<input type=\"hidden\" name=\"k\" value=\"" + state_->page_key + "\">"));
    EXPECT_TRUE(contains(page->body, "<button type=\"submit\">Sign in</button>"));  // not signed in

    auto head = exchange(port(), request_text("HEAD", "/"));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(head->header("content-length"), page->header("content-length"));
    EXPECT_EQ(head->header("x-content-type-options"), "nosniff");
}

TEST_F(PageRoutes, BadBodiesAndBadKeysChangeNothing) {
    serve();
    const state::Saved before = saved_now();
    quill::test::CapturedLines captured;

    auto too_big = post("/sharing", form(*state_) + "&x=" + std::string(2'097'152, 'a'));
    ASSERT_TRUE(too_big);
    EXPECT_EQ(too_big->status, 413u);
    auto not_utf8 = post("/sharing", form(*state_) + "&x=\xff\xfe");
    ASSERT_TRUE(not_utf8);
    EXPECT_EQ(not_utf8->status, 400u);

    const std::string wrong_last = state_->page_key.substr(0, 63) + (state_->page_key.back() == 'a' ? "b" : "a");
    for (const std::string& body :
         std::vector<std::string>{std::string(""), "k=" + wrong_last, "k=" + state_->page_key.substr(0, 63), "x=1&k",
                                  "K=" + state_->page_key, "%6B=" + state_->page_key}) {
        for (const char* path : {"/sharing", "/ask", "/upnp", "/local", "/show", "/show-agent", "/enroll", "/unlink",
                                 "/rotate", "/kick", "/forget-plain"}) {
            auto answer = post(path, body + "&email=a@b.c&password=0123456789ab&agent=on");
            ASSERT_TRUE(answer) << path;
            EXPECT_EQ(answer->status, 403u) << path << " " << body;
        }
    }
    // An Origin from elsewhere, or a cross-site fetch, is refused with the right key too.
    for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"Origin", "http://127.0.0.1:1"}},
             {{"Origin", "https://127.0.0.1:" + std::to_string(port())}},
             {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}},
             {{"Origin", ""}, {"Sec-Fetch-Site", "same-site"}}}) {
        auto answer = post("/sharing", form(*state_), headers);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 403u);
    }
    EXPECT_EQ(captured.out(), "");
    EXPECT_EQ(saved_now(), before);
    EXPECT_FALSE(saved_on_disk());
}

TEST_F(PageRoutes, AskFlipsAndSavesAndAFailedSaveRestoresIt) {
    serve();
    quill::test::CapturedLines captured;
    auto first = post("/ask", form(*state_));
    auto second = post("/ask", form(*state_));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 303u);
    EXPECT_EQ(first->header("location"), "/");
    EXPECT_EQ(first->header("x-frame-options"), "DENY");
    EXPECT_EQ(captured.out(),
              "Ask before a viewer connects is on.\nAsk before a viewer connects is off.\n");
    EXPECT_FALSE(saved_now().ask_view);
    ASSERT_TRUE(saved_on_disk());
    EXPECT_FALSE(saved_on_disk()->ask_view);

    sim::world()->replace_fails = true;
    quill::test::CapturedLines captured_again;
    auto failed = post("/ask", form(*state_));
    EXPECT_EQ(captured_again.out(), "");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 200u);
    EXPECT_EQ(failed->body, WEBSITE_DID_NOT_ANSWER_PAGE);
    EXPECT_FALSE(saved_now().ask_view);
    auto page = get("/");
    EXPECT_TRUE(contains(page->body, "Ask before a viewer connects: Off"));
}

TEST_F(PageRoutes, SharingTellsTheTrayAndTheWebsiteSessionOnlyWhenSaved) {
    serve();
    // The route wakes the session before it answers, so each count is complete once the answer is in.
    const std::uint64_t before = state_->relink.mark();

    quill::test::CapturedLines captured;
    auto off = post("/sharing", form(*state_));
    ASSERT_TRUE(off);
    EXPECT_EQ(off->status, 303u);
    EXPECT_EQ(state_->relink.mark(), before + 1);
    EXPECT_FALSE(shell::TRAY_SHARING.load());
    EXPECT_FALSE(saved_on_disk()->sharing);

    sim::world()->replace_fails = true;
    auto failed = post("/sharing", form(*state_));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 303u);
    EXPECT_EQ(state_->relink.mark(), before + 1) << "an unsaved change woke the session";
    EXPECT_EQ(captured.out(), "Sharing is off. Remote viewers cannot connect.\n");
    EXPECT_FALSE(saved_now().sharing);
    EXPECT_FALSE(shell::TRAY_SHARING.load());
}

TEST_F(PageRoutes, ShowRevealsTheTokensForOneAnswerOnly) {
    with_saved(signed_in_saved());
    {
        auto saved = state::lock_saved(*state_);
        saved->agent = true;
        saved->agent_token = std::string(64, 'd');
    }
    serve();
    auto shown = post("/show", form(*state_));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, 200u);
    EXPECT_TRUE(contains(shown->body, ">" + std::string(64, 'a') + "</textarea>"));
    auto again = get("/");
    EXPECT_FALSE(contains(again->body, std::string(64, 'a')));
    EXPECT_TRUE(contains(again->body, "action=\"/show\""));

    auto door = post("/show-agent", form(*state_));
    EXPECT_TRUE(contains(door->body, ">" + std::string(64, 'd') + "</textarea>"));
    EXPECT_FALSE(contains(get("/")->body, std::string(64, 'd')));

    // Signed out: /show goes back to the page; /show-agent shows the sign-in page with the door token.
    state::lock_saved(*state_)->token.clear();
    auto signed_out = post("/show", form(*state_));
    EXPECT_EQ(signed_out->status, 303u);
    auto sign_in = post("/show-agent", form(*state_));
    EXPECT_TRUE(contains(sign_in->body, "<button type=\"submit\">Sign in</button>"));
    EXPECT_TRUE(contains(sign_in->body, ">" + std::string(64, 'd') + "</textarea>"));
}

// The door's restart as the composition root would give it: here it only counts.
struct DoorRestarts {
    std::atomic<int> count{0};
};

TEST_F(PageRoutes, LocalSavesTheSwitchesThenBringsTheProgramInLine) {
    auto restarts = std::make_shared<DoorRestarts>();
    services_.restart_program_door = [restarts](std::shared_ptr<state::PublicState>) -> boost::asio::awaitable<void> {
        ++restarts->count;
        co_return;
    };
    std::vector<bool> video_calls;
    std::mutex video_mutex;
    services_.set_software_video = [&](bool on) {
        std::lock_guard lock(video_mutex);
        video_calls.push_back(on);
    };
    serve();

    quill::test::CapturedLines captured;
    auto all_on = post("/local", form(*state_, "updates=on&relay=on&agent=on&api=on&soft=on"));
    ASSERT_TRUE(all_on);
    EXPECT_EQ(all_on->status, 303u);
    state::Saved saved = saved_now();
    EXPECT_TRUE(saved.agent && saved.website_api && saved.software_video && saved.updates && saved.relay);
    ASSERT_EQ(saved.agent_token.size(), 64u);
    const std::string first_token = saved.agent_token;

    // The same again keeps the door token; "1", "true" and "On" mean off.
    post("/local", form(*state_, "updates=on&relay=on&agent=on&api=on&soft=on"));
    EXPECT_EQ(saved_now().agent_token, first_token);
    post("/local", form(*state_, "updates=1&relay=true&agent=On&api=on&soft=on"));
    saved = saved_now();
    EXPECT_FALSE(saved.updates || saved.relay || saved.agent);
    EXPECT_EQ(saved.agent_token, "");
    post("/local", form(*state_, "agent=on"));
    saved = saved_now();
    EXPECT_EQ(saved.agent_token.size(), 64u);
    EXPECT_NE(saved.agent_token, first_token);
    EXPECT_FALSE(saved.website_api || saved.software_video);

    EXPECT_EQ(captured.out(),
              "Website control is on.\nSoftware video is on.\nUpdate checks are on.\n"
              "A relay is allowed when a direct connection fails.\n"
              "Update checks are on.\nA relay is allowed when a direct connection fails.\n"
              "Update checks are off.\nRelay is off. Only a direct connection will be tried.\n"
              "Website control is off.\nSoftware video is off.\nUpdate checks are off.\n"
              "Relay is off. Only a direct connection will be tried.\n");
    EXPECT_EQ(restarts->count.load(), 4);
    {
        std::lock_guard lock(video_mutex);
        EXPECT_EQ(video_calls, (std::vector<bool>{true, true, true, false}));
    }
    EXPECT_EQ(saved_on_disk()->agent_token, saved.agent_token);
}

TEST_F(PageRoutes, LocalWithAFailedSaveKeepsTheOldSwitchesAndSaysNothing) {
    auto restarts = std::make_shared<DoorRestarts>();
    services_.restart_program_door = [restarts](std::shared_ptr<state::PublicState>) -> boost::asio::awaitable<void> {
        ++restarts->count;
        co_return;
    };
    std::atomic<int> video_calls{0};
    services_.set_software_video = [&](bool) { ++video_calls; };
    serve();
    const state::Saved before = saved_now();

    sim::world()->replace_fails = true;
    quill::test::CapturedLines captured;
    auto failed = post("/local", form(*state_, "updates=on&agent=on&api=on&soft=on"));
    EXPECT_EQ(captured.out(), "");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 200u);
    EXPECT_EQ(failed->body, WEBSITE_DID_NOT_ANSWER_PAGE);
    // Website control and a door token that the user was told did not save must not take effect.
    EXPECT_EQ(saved_now(), before);
    EXPECT_EQ(restarts->count.load(), 0);
    EXPECT_EQ(video_calls.load(), 0);
}

TEST_F(PageRoutes, LocalNotifiesTheWebsiteSessionOnlyWhenRelayChanged) {
    serve();
    // The route wakes the session before it answers, so each count is complete once the answer is in.
    const std::uint64_t before = state_->relink.mark();
    quill::test::CapturedLines captured;
    ASSERT_TRUE(post("/local", form(*state_, "updates=on&relay=on")));  // relay stays on
    EXPECT_EQ(state_->relink.mark(), before);
    ASSERT_TRUE(post("/local", form(*state_, "updates=on")));  // relay goes off
    EXPECT_EQ(state_->relink.mark(), before + 1);
}

TEST_F(PageRoutes, UpnpSwitchesAndClosesAHeldMappingWithoutTheRouterInATestCopy) {
    serve();
    *state::take(state_->map) = state::PortMapping{"203.0.113.9", "http://192.0.2.1/ctl", "192.168.1.2", 18741};
    quill::test::CapturedLines captured;
    auto off = post("/upnp", form(*state_));
    ASSERT_TRUE(off);
    EXPECT_EQ(off->status, 303u);
    EXPECT_FALSE(state::take(state_->map)->has_value());

    auto on_idle = post("/upnp", form(*state_));  // nobody engaged: only the line
    state_->active_sessions.store(1);
    post("/upnp", form(*state_));
    auto on_engaged = post("/upnp", form(*state_));  // a test copy never asks the router
    state_->active_sessions.store(0);
    EXPECT_EQ(captured.out(),
              "A router port will not be opened.\n"
              "A router port will be opened while someone is connected.\n"
              "A router port will not be opened.\n"
              "A router port will be opened while someone is connected.\n"
              "The router did not open a port. A direct connection will still be tried.\n");
    EXPECT_TRUE(saved_now().upnp);

    sim::world()->replace_fails = true;
    quill::test::CapturedLines captured_again;
    auto failed = post("/upnp", form(*state_));
    EXPECT_EQ(captured_again.out(), "");
    EXPECT_EQ(failed->body, WEBSITE_DID_NOT_ANSWER_PAGE);
    EXPECT_TRUE(saved_now().upnp);
}

TEST_F(PageRoutes, APoisonedLockEndsThatRequestAndThePageKeepsServing) {
    serve();
    try {
        auto saved = state::lock_saved(*state_);
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    quill::test::CapturedLines captured;
    auto page = get("/");
    auto ask = post("/ask", form(*state_));
    const std::string err = captured.err();
    EXPECT_FALSE(page) << page->status;  // closed without an answer
    EXPECT_FALSE(ask);
    EXPECT_NE(err.find("saved: "), std::string::npos) << err;
    // Requests that take no lock are still answered.
    auto refused = post("/ask", "k=wrong");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403u);
}

TEST_F(PageRoutes, ASecondCopyOnTheSamePortIsToldWhy) {
    serve();
    base::async::CloseSignal other_stop;
    quill::test::CapturedLines captured;
    auto second = runtime_->block_on(start_local_page(state_, services_, other_stop));
    const std::string err = captured.err();
    EXPECT_FALSE(second);
    EXPECT_TRUE(err.starts_with("Quillrest could not open its local page (")) << err;
    EXPECT_TRUE(err.ends_with("). Another copy may already be running.\n")) << err;
    other_stop.close();
}

TEST_F(PageRoutes, StopEndsTheServing) {
    serve();
    ASSERT_TRUE(get("/"));
    stop_.close();
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        refused = !exchange(port(), request_text("GET", "/"));
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace quill::page::test
