// The website's desktop actions on the simulated desktop: the request road (turns at the action lock, budgets,
// switches, the count of running requests), the pointer and keyboard actions through a live input lock, bad
// input of every JSON type, batches, waits on a clock of the test's own, the clipboard and the executor's types.

#include "actions/action_reply.hpp"
#include "actions/batch.hpp"
#include "actions/executor.hpp"
#include "actions/pointer_actions.hpp"
#include "actions/ui_tree.hpp"
#include "actions/wait_clip.hpp"
#include "actions/website_actions.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "platform/sim/clipboard_world.hpp"
#include "platform/sim/input_world.hpp"
#include "platform/sim/ui_world.hpp"
#include "state/action_requests.hpp"
#include "state/public_state.hpp"

#include "support/manual_clock.hpp"
#include "watched_desktop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace quill::actions {
namespace {

namespace asio = boost::asio;
namespace sim = platform::sim;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string WATCH_OFF = "The user-input watch is not running. Agent mouse and keyboard stay off.";

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

std::size_t records_sent() { return sim::input_world()->sent.size(); }

class WebsiteActions : public testing::Test {
protected:
    void SetUp() override {
        services->locked = [this]() -> input::LockedActions& { return locked; };
        services->clock = clock;
        services->hold_banner = [this] { ++banners; };
        services->cursor = [] { return video::FirstScreenCursor{1920, 1080, 960, -4}; };
        runtime.start();
    }

    std::string run(json request) { return runtime.block_on(run_website_action(services, std::move(request))).value(); }
    json run_json(json request) { return json::parse(run(std::move(request))); }

    // One request through its whole road, as the website session starts it; gives the reply queued.
    std::string request(json request, std::shared_ptr<state::PublicState> state,
                        std::chrono::steady_clock::time_point arrival) {
        auto [sender, receiver] = state::make_text_queue();
        state::ACTION_REQUESTS.fetch_add(1);
        auto done = runtime.block_on(handle_action_request(services, arrival, std::move(request), std::move(sender),
                                                           std::move(state)));
        EXPECT_TRUE(done);
        EXPECT_EQ(state::ACTION_REQUESTS.load(), 0u);
        auto text = receiver.try_receive();
        return text ? *text : "<nothing>";
    }

    static std::shared_ptr<state::PublicState> state_with(bool sharing, bool control) {
        state::Saved saved;
        saved.sharing = sharing;
        saved.website_api = control;
        return state::make_public_state(std::move(saved));
    }

    input::test::WatchedDesktop desk;
    input::LockedActions locked{desk.lock, [] { return std::optional(state::AreaRect{0, 0, 1920, 1080}); }};
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>(true);
    std::shared_ptr<ActionServices> services = std::make_shared<ActionServices>();
    std::atomic<int> banners{0};
    base::async::Runtime runtime{4};
};

TEST(ActionReplies, KeepTheEnvelopeInByteOrder) {
    EXPECT_EQ(action_ok_reply("a1", json::array({1, 2})), "[1,2]");
    EXPECT_EQ(action_ok_reply("a1", json{{"ok", false}, {"type", "x"}, {"n", 3}}),
              R"({"id":"a1","n":3,"ok":true,"type":"quill"})");
    EXPECT_EQ(action_error_reply("a1", "No."), R"({"err":"No.","id":"a1","ok":false,"type":"quill"})");
    EXPECT_EQ(batch_error_reply("b", 2, "No."), R"({"err":"No.","i":2,"id":"b","ok":false,"type":"quill"})");
    EXPECT_EQ(action_refused_reply("c", "off"), R"({"error":"off","id":"c","ok":false,"type":"quill"})");
    EXPECT_EQ(state::action_busy_reply("a1"), R"({"err":"busy","error":"busy","id":"a1","ok":false,"type":"quill"})");

    input::test::CapturedLines lines;
    for (const auto kind : {"scroll", "help", "status", "Click", "batch"}) log_action_kind(kind);
    EXPECT_EQ(lines.take(), (std::vector<std::string>{"Quillrest: scroll\n", "Quillrest: batch\n"}));
}

TEST(ActionRequestStale, PassesExactlyTheBudget) {
    struct Case {
        std::string type;
        std::chrono::nanoseconds waited;
        bool stale;
    };
    const std::vector<Case> cases = {
        {"click", 8s, false},   {"click", 8s + 1ns, true}, {"wait", 20s, false},   {"wait", 34s, false},
        {"wait", 34s + 1ns, true}, {"batch", 20s, false},  {"batch", 20500ms, true}, {"ui", 15s, false},
        {"uifocus", 15s + 1ns, true}, {"snap", 9s, true},   {"Wait", 9s, true},     {"", 0s, false},
    };
    for (const auto& c : cases) EXPECT_EQ(action_request_stale(c.type, c.waited), c.stale) << c.type;
}

TEST_F(WebsiteActions, StatusAnswersAtOnceAndTheSwitchesRefuseEveryOtherWord) {
    input::test::CapturedLines lines;
    auto off = state_with(false, true);
    state::lock_saved(*off)->linked_emails = {"ann@example.com"};
    EXPECT_EQ(request({{"type", "status"}, {"id", "s"}}, off, clock->now()),
              R"({"accounts":["ann@example.com"],"ask":false,"id":"s","ok":true,"programs":false,"sharing":false,)"
              R"("type":"quill"})");
    EXPECT_EQ(request({{"type", "click"}, {"id", 17}}, off, clock->now()),
              R"({"error":"sharing","id":"","ok":false,"type":"quill"})");
    EXPECT_EQ(request({{"type", "wait"}, {"id", "w"}, {"win", "x"}}, state_with(true, false), clock->now()),
              R"({"error":"off","id":"w","ok":false,"type":"quill"})");
    EXPECT_EQ(lines.count("Quillrest: the website asked for control, and it is off."), 2u);
    EXPECT_EQ(banners.load(), 0);
    EXPECT_EQ(records_sent(), 0u);

    // Accepted: the banner is held once and the action runs; a request older than its budget is busy.
    EXPECT_EQ(request({{"type", "help"}, {"id", "h"}}, state_with(true, true), clock->now()),
              R"({"id":"h","ok":true,"type":"quill"})");
    EXPECT_EQ(banners.load(), 1);
    EXPECT_EQ(request({{"type", "help"}, {"id", "h"}}, state_with(true, true), clock->now() - 8s - 1ns),
              state::action_busy_reply("h"));
    EXPECT_EQ(request({{"type", "help"}, {"id", "h"}}, state_with(true, true), clock->now() - 8s),
              R"({"id":"h","ok":true,"type":"quill"})");
}

TEST_F(WebsiteActions, ARequestDroppedWhileItWaitsForTheLockLowersTheCountOnce) {
    auto held = runtime.block_on(services->one_at_a_time->lock());
    ASSERT_TRUE(held);
    auto [sender, receiver] = state::make_text_queue();
    auto strand = asio::make_strand(runtime.executor());
    asio::cancellation_signal cancel;
    std::promise<void> ended;
    state::ACTION_REQUESTS.fetch_add(1);
    asio::co_spawn(strand,
                   handle_action_request(services, clock->now(), json{{"type", "click"}}, std::move(sender),
                                         state_with(true, true)),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended.set_value(); }));
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ended.get_future().wait();
    EXPECT_EQ(state::ACTION_REQUESTS.load(), 0u);
    EXPECT_FALSE(receiver.try_receive());
    held->unlock();
    EXPECT_TRUE(services->one_at_a_time->try_lock()) << "the lock is free again";
}

TEST_F(WebsiteActions, TwoWaitsOverlapTheOneLockedClick) {
    // The window probes hold until the click has answered: the click can only answer while both waits run.
    std::atomic<int> probing{0};
    std::promise<void> click_answered;
    std::shared_future<void> answered = click_answered.get_future().share();
    services->probe_window = [&](const std::string&) {
        ++probing;
        answered.wait();
        return true;
    };
    auto state = state_with(true, true);
    auto [sender, receiver] = state::make_text_queue();
    const auto spawn = [&](json r) {
        state::ACTION_REQUESTS.fetch_add(1);
        asio::co_spawn(runtime.executor(), handle_action_request(services, clock->now(), std::move(r), sender, state),
                       asio::detached);
    };
    spawn({{"type", "wait"}, {"id", "w1"}, {"win", "Notepad"}});
    spawn({{"type", "wait"}, {"id", "w2"}, {"win", "Notepad"}});
    while (probing.load() < 2) std::this_thread::yield();
    spawn({{"type", "click"}, {"id", "c"}});
    std::vector<std::string> replies;
    replies.push_back(runtime.block_on(receiver.receive()).value());
    click_answered.set_value();
    replies.push_back(runtime.block_on(receiver.receive()).value());
    replies.push_back(runtime.block_on(receiver.receive()).value());
    EXPECT_NE(replies[0].find(R"("id":"c")"), std::string::npos) << replies[0];
    EXPECT_EQ(json::parse(replies[1])["gone"], 0);
    EXPECT_EQ(json::parse(replies[2])["gone"], 0);
    EXPECT_EQ(banners.load(), 3);
    while (state::ACTION_REQUESTS.load() != 0) std::this_thread::yield();
}

TEST_F(WebsiteActions, PointerAndKeyboardActionsLandThroughTheLock) {
    input::test::CapturedLines lines;
    const json clicked = run_json({{"type", "click"}, {"id", "c"}});
    EXPECT_EQ(clicked["ok"], true);
    EXPECT_EQ(clicked["image"], nullptr);
    EXPECT_EQ(clicked["link"], "none");
    EXPECT_EQ(clicked["w"], 1920);
    EXPECT_EQ(clicked["py"], -4);
    const std::string text = run({{"type", "click"}, {"id", "c"}});
    const std::vector<std::string> order = {"\"at\"", "\"h\"", "\"id\"", "\"image\"", "\"link\"",
                                            "\"ok\"", "\"px\"", "\"py\"", "\"type\"", "\"w\""};
    std::size_t last = 0;
    for (const auto& key : order) {
        const auto at = text.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GE(at, last) << key;
        last = at;
    }
    EXPECT_EQ(records_sent(), 4u) << "two presses and two releases where the pointer is";

    EXPECT_EQ(run_json({{"type", "click"}, {"x", 1}, {"y", 0}, {"button", "right"}})["ok"], true);
    EXPECT_EQ(run({{"type", "click"}, {"x", 1.0001}, {"y", 0}}),
              R"({"err":"That action did not land.","id":"","ok":false,"type":"quill"})");
    EXPECT_EQ(run_json({{"type", "key"}, {"key", " ctrl+c "}})["ok"], true);
    EXPECT_EQ(run_json({{"type", "key"}, {"key", "ctrl + c"}})["ok"], true);
    EXPECT_EQ(json::parse(run({{"type", "key"}, {"key", "ctrl+shift"}}))["err"], "That action did not land.");
    const std::string multi = repeat("\xC3\xA9", 500);  // 500 characters, 1000 bytes
    const json typed = run_json({{"type", "type"}, {"text", multi}});
    EXPECT_EQ(typed["typed"], 500);
    EXPECT_EQ(run_json({{"type", "type"}, {"text", ""}, {"enter", true}})["typed"], 0);
    EXPECT_EQ(run_json({{"type", "place"}, {"x", 0.25}, {"y", 0.5}, {"id", "p"}})["ok"], true);

    const auto log = lines.take();
    const std::vector<std::string> expected = {
        "Quillrest: click where the cursor is, left\n", "Quillrest: click where the cursor is, left\n",
        "Quillrest: click at 1.000, 0.000 right\n",      "Quillrest: click at 1.000, 0.000 left\n",
        "Quillrest: key\n",                              "Quillrest: key\n",
        "Quillrest: key\n",                              "Quillrest: type\n",
        "Quillrest: type\n",                             "Quillrest: move to 0.250, 0.500\n"};
    EXPECT_EQ(log, expected);
}

TEST_F(WebsiteActions, WithTheWatchOffEveryCheckedActionSaysSo) {
    desk.stop();
    for (const json& r : {json{{"type", "click"}}, json{{"type", "place"}, {"x", 0.5}, {"y", 0.5}},
                          json{{"type", "key"}, {"key", "enter"}}, json{{"type", "type"}, {"text", "hi"}}}) {
        EXPECT_EQ(run_json(r)["err"], WATCH_OFF) << r.dump();
    }
    EXPECT_EQ(run_json({{"type", "uiclick"}, {"id", "e1"}})["err"], WATCH_OFF);
    EXPECT_EQ(json::parse(run({{"type", "batch"}, {"a", {{{"op", "key"}, {"key", "a"}}}}})),
              json::parse(batch_error_reply("", 0, WATCH_OFF)));
    EXPECT_EQ(records_sent(), 0u);
}

// Every parameter in every JSON type, and the limits in multi-byte characters: each answers as it should and
// nothing reaches the desktop.
TEST_F(WebsiteActions, BadInputOfEveryTypeIsRefusedBeforeTheDesktop) {
    const std::string bare = R"({"id":"","ok":false,"type":"quill"})";
    const std::string missed = R"({"err":"That action did not land.","id":"","ok":false,"type":"quill"})";
    const std::vector<json> not_numbers = {"0.5", nullptr, json::array({0.5}), json{{"v", 0.5}}, true};
    const std::vector<json> not_strings = {5, 0.5, nullptr, json::array({"a"}), json{{"v", "a"}}, false};
    struct Case {
        json request;
        std::string reply;
    };
    std::vector<Case> cases;
    for (const auto& v : not_numbers) {
        cases.push_back({{{"type", "click"}, {"x", v}, {"y", 0.5}}, bare});
        cases.push_back({{{"type", "place"}, {"x", 0.5}, {"y", v}}, missed});
    }
    for (const auto& v : not_strings) {
        cases.push_back({{{"type", "key"}, {"key", v}}, bare});
        cases.push_back({{{"type", "type"}, {"text", v}}, bare});
        cases.push_back({{{"type", "type"}, {"text", ""}, {"enter", v}}, bare});
        cases.push_back({{{"type", "Click"}, {"id", v}}, bare});
        cases.push_back({{{"type", "help"}, {"id", v}}, R"({"id":"","ok":true,"type":"quill"})"});
    }
    cases.push_back({{{"type", "click"}, {"button", "middle"}}, bare});
    cases.push_back({{{"type", "click"}, {"button", "Left"}}, bare});
    cases.push_back({{{"type", "click"}, {"x", 0.5}}, bare});
    cases.push_back({{{"type", "key"}, {"key", repeat("a", 33)}}, bare});
    cases.push_back({{{"type", "key"}, {"key", repeat("\xC3\xA9", 17)}}, bare});  // 34 bytes
    cases.push_back({{{"type", "key"}, {"key", "   "}}, bare});
    cases.push_back({{{"type", "type"}, {"text", repeat("\xE2\x82\xAC", 501)}}, bare});
    cases.push_back({{{"type", " click"}}, bare});
    cases.push_back({{{"type", "UI"}}, bare});
    for (const auto& c : cases) EXPECT_EQ(run(c.request), c.reply) << c.request.dump();
    EXPECT_EQ(records_sent(), 0u);
}

TEST(ParseActionList, ChecksTheWholeBodyInOrder) {
    const auto step = [](json s) { return json{{"a", json::array({std::move(s)})}}; };
    const auto steps = [](std::size_t n, json s) {
        json a = json::array();
        for (std::size_t i = 0; i < n; ++i) a.push_back(s);
        return json{{"a", a}};
    };
    const std::string type_sentence =
        "type text is a string of at most 500 characters. Set enter true to press Enter. (action 0)";
    const std::string wait_sentence =
        "wait ms is 0 to 5000. The whole batch may wait at most 5000 ms. Use GET /wait for longer. (action 0)";
    const json key = {{"op", "key"}, {"key", "enter"}};
    struct Case {
        json body;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {json::object(), R"(a must be a list. Example: {"a":[{"op":"key","key":"enter"}]}.)"},
        {{{"a", json::object()}}, R"(a must be a list. Example: {"a":[{"op":"key","key":"enter"}]}.)"},
        {{{"a", "x"}}, R"(a must be a list. Example: {"a":[{"op":"key","key":"enter"}]}.)"},
        {{{"a", json::array()}}, "a is empty. Add at least one action."},
        {steps(24, key), ""},
        {steps(25, key), "a has more than 24 actions. Split the list."},
        {step({{"op", " move "}, {"x", 0}, {"y", 1}}), ""},
        {step({{"op", "Move"}, {"x", 0}, {"y", 1}}), "op must be move, click, drag, scroll, type, key, or wait. (action 0)"},
        {step({{"op", 5}}), "op must be move, click, drag, scroll, type, key, or wait. (action 0)"},
        {step("move"), "op must be move, click, drag, scroll, type, key, or wait. (action 0)"},
        {{{"a", {key, key, {{"op", "launch"}}}}},
         "op launch is not available. Allow programs stays off unless it is turned on at http://127.0.0.1:18740. "
         "Use key and type. (action 2)"},
        {step({{"op", "move"}, {"x", "0.5"}, {"y", 0.5}}), "x is a fraction from 0 to 1. (action 0)"},
        {step({{"op", "move"}, {"x", 0.5}, {"y", nullptr}}), "y is a fraction from 0 to 1. (action 0)"},
        {{{"a", {key, key, key, {{"op", "drag"}, {"x", 0}, {"y", 0}, {"x2", 1.5}, {"y2", 0}}}}},
         "x2 is a fraction from 0 to 1. (action 3)"},
        {step({{"op", "click"}, {"x", 0.5}}), "y is a fraction from 0 to 1. (action 0)"},
        {step({{"op", "click"}, {"y", json::array()}}), "x is a fraction from 0 to 1. (action 0)"},
        {step({{"op", "click"}, {"b", "RIGHT"}}), ""},
        {step({{"op", "click"}, {"b", "middle"}}), "b is left or right. (action 0)"},
        {step({{"op", "click"}, {"b", "1"}}), "b is left or right. (action 0)"},
        {step({{"op", "click"}, {"b", ""}}), "b is left or right. (action 0)"},
        {step({{"op", "click"}, {"b", 2}}), ""},
        {step({{"op", "scroll"}, {"x", 0}, {"y", 0}, {"dy", 0}}),
         "scroll dy must be from -4 to 4 and not 0. Positive scrolls away from you. (action 0)"},
        {step({{"op", "scroll"}, {"x", 0}, {"y", 0}, {"dy", 5}}),
         "scroll dy must be from -4 to 4 and not 0. Positive scrolls away from you. (action 0)"},
        {step({{"op", "scroll"}, {"x", 0}, {"y", 0}, {"dy", "1"}}),
         "scroll dy must be from -4 to 4 and not 0. Positive scrolls away from you. (action 0)"},
        {step({{"op", "scroll"}, {"x", 0}, {"y", 0}, {"dy", -0.5}}), ""},
        {step({{"op", "type"}, {"text", ""}, {"enter", true}}), ""},
        {step({{"op", "type"}, {"text", ""}}), type_sentence},
        {step({{"op", "type"}, {"text", ""}, {"enter", "yes"}}), type_sentence},
        {step({{"op", "type"}, {"text", nullptr}, {"enter", true}}), ""},
        {step({{"op", "type"}, {"text", repeat("\xF0\x9F\x98\x80", 500)}}), ""},
        {step({{"op", "type"}, {"text", repeat("\xF0\x9F\x98\x80", 501)}}), type_sentence},
        {steps(4, {{"op", "type"}, {"text", repeat("\xC3\xA9", 500)}}), ""},
        {steps(5, {{"op", "type"}, {"text", repeat("\xC3\xA9", 500)}}),
         "the batch types more than 2000 characters. Split it. (action 4)"},
        {step({{"op", "key"}, {"key", repeat("k", 33)}}),
         "key is a name or combo such as enter or ctrl+shift+t, at most 32 characters. (action 0)"},
        {step({{"op", "key"}, {"key", "ctrl\n+c"}}),
         "key is a name or combo such as enter or ctrl+shift+t, at most 32 characters. (action 0)"},
        {step({{"op", "key"}, {"key", json::object()}}),
         "key is a name or combo such as enter or ctrl+shift+t, at most 32 characters. (action 0)"},
        {step({{"op", "key"}, {"key", "nokey"}}), ""},
        {{{"a", {{{"op", "wait"}, {"ms", 2500}}, {{"op", "wait"}, {"ms", 2500}}}}}, ""},
        {{{"a", {{{"op", "wait"}, {"ms", 2500}}, {{"op", "wait"}, {"ms", 2501}}}}},
         "the batch waits more than 5000 ms in total. Shorten the waits or use GET /wait. (action 1)"},
        {step({{"op", "wait"}, {"ms", 100.5}}), wait_sentence},
        {step({{"op", "wait"}, {"ms", -1}}), wait_sentence},
        {step({{"op", "wait"}, {"ms", "100"}}), wait_sentence},
        {step({{"op", "wait"}, {"ms", 5001}}), wait_sentence},
        {{{"a", {key}}, {"snap", nullptr}}, ""},
        {{{"a", {key}}, {"snap", 5}}, R"(snap must be an object, such as {"w":480,"q":40,"gray":1}.)"},
        {{{"a", {{{"op", "bad"}}}}, {"snap", 5}}, "op must be move, click, drag, scroll, type, key, or wait. (action 0)"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_action_list(c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed) << c.body.dump().substr(0, 200) << ": " << parsed.error().message();
        } else {
            ASSERT_FALSE(parsed) << c.body.dump().substr(0, 200);
            EXPECT_EQ(parsed.error().message(), c.error) << c.body.dump().substr(0, 200);
        }
    }
    // The click's count and point.
    const auto clicks = parse_action_list(json{{"a",
                                                {{{"op", "click"}, {"double", true}},
                                                 {{"op", "click"}, {"n", 2}},
                                                 {{"op", "click"}, {"n", 3}, {"x", 0.5}, {"y", 0.25}}}}})
                            .value();
    EXPECT_EQ(clicks.actions[0].count, 2);
    EXPECT_EQ(clicks.actions[1].count, 2);
    EXPECT_EQ(clicks.actions[2].count, 1);
    EXPECT_FALSE(clicks.actions[0].x);
    EXPECT_EQ(clicks.actions[2].y, 0.25);
}

TEST_F(WebsiteActions, ABatchStopsAtItsFirstFailedStepAndSnapsAfterItsLast) {
    int snaps = 0;
    services->batch_snapshot = [&](std::shared_ptr<SnapshotMemory>, const json& options) -> base::Result<DesktopJob> {
        ++snaps;
        EXPECT_EQ(options, json({{"w", 480}}));
        return DesktopJob([]() -> base::Result<json> { return base::ok(json{{"tok", "00000000000000ff"}, {"jpg", "AA=="}}); });
    };
    const json moves = {{"op", "move"}, {"x", 0.5}, {"y", 0.5}};
    const json failed = run_json({{"type", "batch"}, {"id", "b"},
                                  {"a", {{{"op", "click"}}, {{"op", "type"}, {"text", "ab"}}, {{"op", "key"}, {"key", "nokey"}}, moves}},
                                  {"snap", {{"w", 480}}}});
    EXPECT_EQ(failed, json::parse(batch_error_reply(
                          "b", 2,
                          "That key is not recognized. Use enter, tab, esc, arrows, or a combo such as ctrl+shift+t.")));
    EXPECT_EQ(snaps, 0);
    EXPECT_EQ(records_sent(), 2u + 4u) << "the click and the two characters, nothing after the failed step";

    const json done = run_json({{"type", "batch"}, {"id", "b"},
                                {"a", {moves, {{"op", "wait"}, {"ms", 2500}}, {{"op", "scroll"}, {"x", 0.5}, {"y", 0.5}, {"dy", -1}}}},
                                {"snap", {{"w", 480}}}});
    EXPECT_EQ(done, json({{"id", "b"}, {"jpg", "AA=="}, {"n", 3}, {"ok", true}, {"tok", "00000000000000ff"}, {"type", "quill"}}));
    EXPECT_EQ(clock->sleeps(), std::vector<base::async::SessionClock::duration>{2500ms});

    services->batch_snapshot = [](std::shared_ptr<SnapshotMemory>, const json&) -> base::Result<DesktopJob> {
        return DesktopJob([]() -> base::Result<json> { throw std::runtime_error("gone"); });
    };
    EXPECT_EQ(run({{"type", "batch"}, {"a", {moves}}, {"snap", json::object()}}),
              action_error_reply("", "The screen did not answer."));
    EXPECT_EQ(run_json({{"type", "batch"}, {"a", {moves}}}), json({{"id", ""}, {"n", 1}, {"ok", true}, {"type", "quill"}}));
}

// A person who comes in mid-chord or mid-drag fails the step with the person's sentence, and nothing the step
// pressed is left down.
TEST_F(WebsiteActions, APersonMidChordOrMidDragLeavesNothingHeld) {
    const std::string person = "A person is using the computer. The lock was released.";
    for (const json& step : {json{{"op", "key"}, {"key", "ctrl+shift+t"}},
                             json{{"op", "drag"}, {"x", 0.1}, {"y", 0.1}, {"x2", 0.9}, {"y2", 0.9}}}) {
        sim::input_world()->send_stalled = true;
        auto reply = std::async(std::launch::async, [&] { return run({{"type", "batch"}, {"a", {step, step}}}); });
        while (sim::input_world()->stalled_sends == 0) std::this_thread::yield();
        desk.person_moves();
        sim::input_world()->send_stalled = false;
        // The drag's pause between press and release waits on the input clock.
        while (reply.wait_for(1ms) != std::future_status::ready) desk.clock.advance(30ms);
        EXPECT_EQ(json::parse(reply.get()), json::parse(batch_error_reply("", 0, person))) << step.dump();
        EXPECT_EQ(sim::input_world()->buttons_down, 0u) << step.dump();
        for (const std::uint16_t vk : {0xA2, 0xA0, 0x54}) EXPECT_FALSE(sim::key_held(vk, false)) << step.dump();
        desk.advance(3s);  // past the person's quiet time
    }
}

TEST(ParseWaitCondition, TakesOneThingAndItsSeconds) {
    struct Case {
        std::string win, el, text, gone, t;
        std::string error;  // empty: the condition below
        WaitCondition want;
    };
    const std::string pass_one =
        "Pass one of win, el, or text. Example: /wait?win=Notepad&t=5. Add gone=1 to wait until it leaves.";
    const std::vector<Case> cases = {
        {"Notepad", "", "", "", "", "", {"win:Notepad", 5, false}},
        {"", "", "Save", "TRUE", "+7", "", {"text:Save", 7, true}},
        {"", "OK: now", "", "yes", "0", "", {"el:OK: now", 0, false}},
        {"", "", "x", "1", "30", "", {"text:x", 30, true}},
        {"a", "", "b", "", "", pass_one, {}},
        {"", "", "", "", "", pass_one, {}},
        {repeat("\xC3\xA9", 80), "", "", "", "", "", {"win:" + repeat("\xC3\xA9", 80), 5, false}},
        {repeat("\xC3\xA9", 81), "", "", "", "", "The wait text is longer than 80 characters. Use a shorter title, name, or word.", {}},
        {"w", "", "", "", "-1", "t is seconds from 0 to 30.", {}},
        {"w", "", "", "", "1.5", "t is seconds from 0 to 30.", {}},
        {"w", "", "", "", " 5", "t is seconds from 0 to 30.", {}},
        {"w", "", "", "", "+", "t is seconds from 0 to 30.", {}},
        {"w", "", "", "", "99999999999999999999999", "t is seconds from 0 to 30.", {}},
        {"w", "", "", "", "31", "t is seconds from 0 to 30. Example: t=5.", {}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_wait_condition(c.win, c.el, c.text, c.gone, c.t);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << c.t << ": " << parsed.error().message();
            EXPECT_EQ(*parsed, c.want) << c.t;
        } else {
            ASSERT_FALSE(parsed) << c.t;
            EXPECT_EQ(parsed.error().message(), c.error) << c.t;
        }
    }
    EXPECT_EQ(split_wait_condition("el:OK: now"), (std::pair<std::string, std::string>("el", "OK: now")));
}

TEST_F(WebsiteActions, AWaitProbesUntilTheThingComesOrTheTimeRunsOut) {
    std::atomic<int> probes{0};
    services->probe_window = [&](const std::string& title) { return title == "Notepad" && ++probes >= 3; };
    EXPECT_EQ(run({{"type", "wait"}, {"id", "w"}, {"win", "Notepad"}, {"t", 10}}),
              R"({"gone":0,"id":"w","ok":true,"type":"quill"})");
    EXPECT_EQ(clock->sleeps(), (std::vector<base::async::SessionClock::duration>{250ms, 250ms}));

    // Waiting for absence of what is there: a text wait polls every 700 ms until the deadline.
    services->probe_text = [](const std::string&) { return true; };
    EXPECT_EQ(run_json({{"type", "wait"}, {"text", "Saved"}, {"gone", "True"}, {"t", "1"}})["err"],
              "Timed out after 1 seconds. The condition was not met. Raise t up to 30, or check GET /windows, GET /ui, "
              "or GET /ocr.");
    EXPECT_EQ(clock->sleeps().size(), 4u) << "two text pauses of 700 ms reach the deadline";
    EXPECT_EQ(clock->sleeps().back(), 700ms);

    // t 0 probes once; a probe that throws has seen nothing.
    int thrown = 0;
    services->probe_window = [&](const std::string&) -> bool {
        ++thrown;
        throw std::runtime_error("probe");
    };
    EXPECT_EQ(run_json({{"type", "wait"}, {"win", "x"}, {"t", "0"}})["err"],
              "Timed out after 0 seconds. The condition was not met. Raise t up to 30, or check GET /windows, GET /ui, "
              "or GET /ocr.");
    EXPECT_EQ(thrown, 1);
    EXPECT_EQ(run_json({{"type", "wait"}, {"win", "x"}, {"gone", "1"}, {"t", "0"}})["gone"], 1);

    // Parameters that are not strings count as absent: no thing to wait for, and a number "t" waits 5 s.
    for (const json& v : {json(5), json(nullptr), json::array({"x"}), json{{"v", "x"}}}) {
        EXPECT_EQ(run_json({{"type", "wait"}, {"win", v}, {"el", v}, {"text", v}})["err"],
                  "Pass one of win, el, or text. Example: /wait?win=Notepad&t=5. Add gone=1 to wait until it leaves.");
    }
    const auto before = clock->sleeps().size();
    EXPECT_EQ(run_json({{"type", "wait"}, {"win", "y"}, {"t", 10}, {"gone", true}})["err"],
              "Timed out after 5 seconds. The condition was not met. Raise t up to 30, or check GET /windows, GET /ui, "
              "or GET /ocr.");
    EXPECT_EQ(clock->sleeps().size() - before, 20u);
}

TEST_F(WebsiteActions, AWaitWhoseProbeHangsEndsOnTheWalkDeadline) {
    // An element probe that never finishes its tree on its own: every read takes 4 s of the UI clock, so each
    // probe gives up at the walk deadline and the wait times out instead of hanging.
    auto ui_clock = std::make_shared<test::ManualClock>();
    services->ui_tree = std::make_shared<StoredUiTree>(*ui_clock);
    auto root = sim::ui_element(50032, u"Main", {0, 0, 100, 100});
    for (int i = 0; i < 50; ++i) root->children.push_back(sim::ui_element(50000, u"item", {0, 0, 10, 10}));
    sim::with_ui_world([&](sim::UiWorld& w) {
        w.foreground = 7;
        w.windows[7] = root;
        w.on_read = [&] { ui_clock->advance(std::chrono::milliseconds(4000)); };
    });
    EXPECT_EQ(run_json({{"type", "wait"}, {"el", "never there"}, {"t", "1"}})["err"],
              "Timed out after 1 seconds. The condition was not met. Raise t up to 30, or check GET /windows, GET /ui, "
              "or GET /ocr.");
    sim::reset_ui_world();
}

TEST_F(WebsiteActions, ClipReadsAndWritesTheClipboardInCharacters) {
    EXPECT_EQ(run({{"type", "clip"}, {"id", "c"}}), R"({"cut":0,"id":"c","n":0,"ok":true,"text":"","type":"quill"})");
    sim::with_clipboard_world([](sim::ClipboardWorld& c) { c.text = std::u16string(8001, u'\u00e9'); });
    const json read = run_json({{"type", "clip"}});
    EXPECT_EQ(read["n"], 8000);
    EXPECT_EQ(read["cut"], 1);
    EXPECT_EQ(read["text"], repeat("\xC3\xA9", 8000));
    sim::with_clipboard_world([](sim::ClipboardWorld& c) { c.text = std::u16string(8000, u'\u00e9'); });
    EXPECT_EQ(run_json({{"type", "clip"}})["cut"], 0);

    const std::string not_string =
        R"({"err":"text must be a string. At most 8000 characters. Send an empty string to clear the clipboard.","id":"","ok":false,"type":"quill"})";
    for (const json& v : {json(nullptr), json(5), json::array(), json::object()})
        EXPECT_EQ(run({{"type", "clip"}, {"text", v}}), not_string) << v.dump();
    const std::string emoji = repeat("\xF0\x9F\x98\x80", 8000);  // 16,000 UTF-16 units
    EXPECT_EQ(run_json({{"type", "clip"}, {"text", emoji}})["n"], 8000);
    EXPECT_EQ(run_json({{"type", "clip"}, {"text", emoji + "x"}})["err"],
              "text is longer than 8000 characters. Send a shorter string.");
    EXPECT_EQ(run_json({{"type", "clip"}})["text"], emoji);

    // A write that fails after the clipboard was emptied leaves the text it held before.
    sim::with_clipboard_world([](sim::ClipboardWorld& c) { c.failing_sets = 1; });
    EXPECT_EQ(run_json({{"type", "clip"}, {"text", "new"}})["err"],
              "The clipboard could not be written. Try a shorter string.");
    EXPECT_EQ(run_json({{"type", "clip"}})["text"], emoji);
    EXPECT_EQ(run({{"type", "clip"}, {"text", ""}}), R"({"id":"","n":0,"ok":true,"type":"quill"})");
    EXPECT_EQ(run_json({{"type", "clip"}})["n"], 0);
}

TEST_F(WebsiteActions, TheExecutorsOtherTypesAnswerWithTheirModulesOrTheirFailureSentences) {
    EXPECT_EQ(run({{"type", "help"}, {"id", "h"}, {"x", 1}}), R"({"id":"h","ok":true,"type":"quill"})");
    EXPECT_EQ(run({{"type", "windows"}}), R"({"id":"","ok":true,"type":"quill","unit":"px","wins":[]})");
    services->list_windows = []() -> json { throw std::runtime_error("no"); };
    EXPECT_EQ(run_json({{"type", "windows"}})["wins"], json::array());
    // The window module's own refusal of a bad id comes back unchanged.
    EXPECT_EQ(run_json({{"type", "win"}, {"id", "w1"}, {"op", "max"}})["err"],
              "Pass id from GET /windows, or title as a substring of the window name.");
    // A job that throws gets its action's fixed sentence.
    const auto throwing = [](const auto&...) -> base::Result<DesktopJob> {
        return DesktopJob([]() -> base::Result<json> { throw std::runtime_error("broken"); });
    };
    services->ocr = throwing;
    services->snapshot = throwing;
    services->window_action = throwing;
    EXPECT_EQ(run_json({{"type", "ocr"}, {"r", 5}})["err"], "OCR did not run. Try a smaller r=x,y,w,h.");
    EXPECT_EQ(run_json({{"type", "snap"}})["err"], "The screen did not answer.");
    EXPECT_EQ(run_json({{"type", "win"}, {"id", "w1"}, {"op", "max"}})["err"],
              "That window could not be changed. Call GET /windows.");

    // A module's own refusal comes back unchanged and nothing runs; its result gets the envelope.
    services->window_action = [](const json& params) -> base::Result<DesktopJob> {
        if (string_or_empty(params, "op") != "max") return base::Error("op is min, max or close.");
        return DesktopJob([]() -> base::Result<json> { return base::ok(json{{"op", "max"}}); });
    };
    EXPECT_EQ(run_json({{"type", "win"}, {"op", "huge"}})["err"], "op is min, max or close.");
    EXPECT_EQ(run({{"type", "win"}, {"id", "w1"}, {"op", "max"}}), R"({"id":"w1","ok":true,"op":"max","type":"quill"})");

    const std::string needs_text = R"(set needs text. Example: {"id":"e4","text":"hello"}. At most 500 characters.)";
    EXPECT_EQ(run_json({{"type", "uiset"}, {"id", "e4"}})["err"], needs_text);
    EXPECT_EQ(run_json({{"type", "uiset"}, {"id", "e4"}, {"text", 5}})["err"], needs_text);
    EXPECT_NE(run_json({{"type", "uiclick"}, {"id", "e4"}, {"text", 5}})["err"], needs_text);

    // The UI listing of the foreground window.
    sim::with_ui_world([](sim::UiWorld& w) {
        auto root = sim::ui_element(50032, u"Main", {0, 0, 100, 100});
        root->children.push_back(sim::ui_element(50000, u"OK", {10, 10, 40, 30}));
        w.foreground = 7;
        w.windows[7] = root;
    });
    const json listed = run_json({{"type", "ui"}, {"depth", 3}});
    EXPECT_EQ(listed["live"], 30);
    EXPECT_EQ(listed["unit"], "px");
    EXPECT_EQ(listed["n"], 2);
    EXPECT_NE(listed["t"].get<std::string>().find('\n'), std::string::npos);
    sim::reset_ui_world();
    EXPECT_EQ(records_sent(), 0u);
}

}  // namespace
}  // namespace quill::actions
