// The door's input-lock routes and UI element routes over loopback HTTP, against the lock of a watched simulated
// desktop: who holds it, taking, renewing and releasing, the website's hold, and the element operations' answers.

#include "door_fixture.hpp"

#include "actions/element_actions.hpp"
#include "actions/ui_tree.hpp"
#include "input/injector.hpp"
#include "input/input_lock.hpp"
#include "platform/sim/ui_world.hpp"
#include "input/locked_actions.hpp"

#include <nlohmann/json.hpp>

#include <future>

namespace quill::door::test {
namespace {

using input::LockOutcome;

class LockRoutes : public ServedDoor {
protected:
    std::string status_body() { return send("GET", "/input-lock")->body; }
    std::string hold_of(const Agent& a) { return R"({"hold":")" + a.id + R"(","ok":true,"queue":0})"; }
};

TEST_F(LockRoutes, TakeRenewAndReleaseAgainstAnotherAgentAndTheWebsite) {
    EXPECT_EQ(status_body(), R"({"hold":null,"ok":true,"queue":0})");
    const Agent a = join("a");
    const Agent b = join("b");

    auto taken = post("/input-lock", "{" + creds(a) + "}");
    EXPECT_EQ(taken->status, 200u);
    EXPECT_EQ(taken->body, R"({"ok":true})");
    EXPECT_EQ(status_body(), hold_of(a));

    // The holder renews, never past 8 s after it first took the lock.
    for (int i = 0; i < 4; ++i) {
        desk_.advance(std::chrono::milliseconds(1900));
        EXPECT_EQ(post("/input-lock", "{" + creds(a) + "}")->status, 200u) << i;
    }
    EXPECT_EQ(status_body(), hold_of(a));
    desk_.advance(std::chrono::milliseconds(500));  // 8.1 s since taken
    clock_.advance(std::chrono::seconds(1));        // the door's rate window
    EXPECT_EQ(status_body(), R"({"hold":null,"ok":true,"queue":0})");

    // A release by another agent, or with nobody holding, changes nothing.
    EXPECT_EQ(post("/input-lock", "{" + creds(a) + "}")->status, 200u);
    for (const Agent* who : {&b, &b}) {
        auto refused = post("/input-lock/release", "{" + creds(*who) + "}");
        EXPECT_EQ(refused->status, 409u);
        EXPECT_EQ(refused->body, R"({"error":"That agent does not hold the input lock.","ok":false})");
        EXPECT_EQ(status_body(), hold_of(a));
    }
    EXPECT_EQ(post("/input-lock/release", "{" + creds(a) + "}")->status, 200u);
    EXPECT_EQ(post("/input-lock/release", "{" + creds(a) + "}")->status, 409u);
    clock_.advance(std::chrono::seconds(1));

    // The website's desktop actions hold the same lock.
    ASSERT_EQ(desk_.lock.take(std::string(input::WEBSITE_AGENT), std::chrono::seconds(0)), LockOutcome::Granted);
    EXPECT_EQ(status_body(), R"({"hold":"website","ok":true,"queue":0})");
    EXPECT_EQ(post("/input-lock/release", "{" + creds(a) + "}")->status, 409u);
    EXPECT_TRUE(desk_.lock.release(std::string(input::WEBSITE_AGENT)));

    // A person's input ends the hold at once.
    EXPECT_EQ(post("/input-lock", "{" + creds(b) + "}")->status, 200u);
    desk_.person_moves();
    EXPECT_EQ(status_body(), R"({"hold":null,"ok":true,"queue":0})");
}

TEST_F(LockRoutes, StatusNeedsNoAgentAndIsLimitedForAllCallersTogether) {
    for (int i = 0; i < 8; ++i) EXPECT_EQ(send("GET", "/input-lock")->status, 200u) << i;
    auto ninth = send("GET", "/input-lock");
    EXPECT_EQ(ninth->status, 429u);
    EXPECT_EQ(ninth->body, R"({"error":"Slow down and try that again.","ok":false})");
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(send("GET", "/input-lock")->status, 200u);
    // Without the token the guard answers first.
    EXPECT_EQ(send("GET", "/input-lock", {}, {{"Authorization", ""}})->status, 401u);
}

TEST_F(LockRoutes, TheAgentCheckComesFirstAndAStoppedWatchRefusesAfterIt) {
    const Agent a = join();
    for (const std::string path : {"/input-lock", "/input-lock/release", "/ui/invoke", "/ui/set"}) {
        auto wrong = post(path, R"({"agent":")" + a.id + R"(","secret":"nope","id":"e1","text":"x"})");
        EXPECT_EQ(wrong->status, 400u) << path;
        EXPECT_EQ(wrong->body,
                  R"({"error":"That agent secret does not match. Use the secret from POST /agents.","ok":false})")
            << path;
        clock_.advance(std::chrono::seconds(1));
    }
    desk_.stop();
    const std::string off =
        R"({"error":"The user-input watch is not running. Agent mouse and keyboard stay off.","ok":false})";
    for (const std::string path : {"/input-lock", "/ui/invoke", "/ui/set"}) {
        auto refused = post(path, "{" + creds(a) + R"(,"id":"e1","text":"x"})");
        EXPECT_EQ(refused->status, 503u) << path;
        EXPECT_EQ(refused->body, off) << path;
    }
    EXPECT_EQ(status_body(), R"({"hold":null,"ok":true,"queue":0})");
}

// Element operations of the test's own: they record the lock's holder during the call and answer as told.
class UiRoutes : public LockRoutes {
protected:
    void SetUp() override {
        LockRoutes::SetUp();
        input::UiElementOps ops;
        ops.invoke = [this](const std::string& id) -> base::Result<void> {
            seen_holder = desk_.lock.status().holder.value_or("");
            seen_id = id;
            if (id == "e1") return {};
            return base::Error("That element is gone. Call GET /ui again. Ids last 30 seconds.");
        };
        ops.set_text = [this](const std::string& id, const std::string& text) -> base::Result<void> {
            seen_id = id;
            seen_text_size = text.size();
            if (text.size() > 500) return base::Error("That text is too long. Send at most 500 characters.");
            return {};
        };
        actions_->set_ui_element_ops(std::move(ops));
    }
    void TearDown() override {
        actions_->set_ui_element_ops({});
        LockRoutes::TearDown();
    }
    std::string seen_holder;
    std::string seen_id;
    std::size_t seen_text_size = 0;
};

TEST_F(UiRoutes, AnInvokeTakesTheLockForTheCallOrKeepsAHeldOne) {
    const Agent a = join();
    auto done = post("/ui/invoke", "{" + creds(a) + R"(,"id":"e1"})");
    EXPECT_EQ(done->body, R"({"ok":true})");
    EXPECT_EQ(seen_holder, a.id);
    EXPECT_EQ(status_body(), R"({"hold":null,"ok":true,"queue":0})");

    EXPECT_EQ(post("/input-lock", "{" + creds(a) + "}")->status, 200u);
    EXPECT_EQ(post("/ui/invoke", "{" + creds(a) + R"(,"id":"e1"})")->status, 200u);
    EXPECT_EQ(status_body(), hold_of(a));

    // A failed operation's sentence comes back unchanged, and the hold stays.
    auto gone = post("/ui/invoke", "{" + creds(a) + R"(,"id":"e99"})");
    EXPECT_EQ(gone->status, 409u);
    EXPECT_EQ(gone->body,
              R"({"error":"That element is gone. Call GET /ui again. Ids last 30 seconds.","ok":false})");
    EXPECT_EQ(seen_id, "e99");
    EXPECT_EQ(status_body(), hold_of(a));
}

TEST_F(UiRoutes, TheDoorLeavesTheTextAndIdToTheOperation) {
    const Agent a = join();
    auto long_text = post("/ui/set", "{" + creds(a) + R"(,"id":" e12 ","text":")" + std::string(501, 'x') + "\"}");
    EXPECT_EQ(long_text->status, 409u);
    EXPECT_EQ(long_text->body, R"({"error":"That text is too long. Send at most 500 characters.","ok":false})");
    EXPECT_EQ(seen_id, " e12 ");
    EXPECT_EQ(seen_text_size, 501u);
    EXPECT_EQ(post("/ui/set", "{" + creds(a) + R"(,"id":"e1","text":""})")->status, 200u);
    EXPECT_EQ(post("/ui/set", "{" + creds(a) + R"(,"id":7,"text":""})")->status, 422u);

    // Without registered operations the default sentence comes through.
    actions_->set_ui_element_ops({});
    auto none = post("/ui/invoke", "{" + creds(a) + R"(,"id":"e1"})");
    EXPECT_EQ(none->status, 409u);
    EXPECT_EQ(none->body, R"({"error":"The UI tree is not available here. Nothing was changed.","ok":false})");
}

// The real element actions on a simulated window: an id listed for the website is used through the door.
class SimUiRoutes : public LockRoutes {
protected:
    void SetUp() override {
        LockRoutes::SetUp();
        namespace sim = platform::sim;
        sim::reset_ui_world();
        actions::register_element_actions(*actions_, ui_tree_);
        const auto s = input::first_screen_rect().value_or(state::AreaRect{0, 0, 1920, 1080});
        field = sim::ui_element(50004, u"Name", {s.x + 10, s.y + 10, s.x + 210, s.y + 30});
        field->value_settable = true;
        button = sim::ui_element(50000, u"OK", {s.x + 10, s.y + 40, s.x + 70, s.y + 60});
        button->invoke_works = true;
        auto window = sim::ui_element(50032, u"Form", {s.x, s.y, s.x + 800, s.y + 600});
        window->children = {field, button};
        sim::with_ui_world([&](sim::UiWorld& w) {
            w.foreground = 7;
            w.windows[7] = window;
        });
        ASSERT_TRUE(actions::list_ui_tree(ui_tree_, actions::parse_ui_query("", "", "", "", "").value()));
    }
    void TearDown() override {
        actions_->set_ui_element_ops({});
        platform::sim::reset_ui_world();
        LockRoutes::TearDown();
    }
    ::quill::test::ManualClock ui_clock_;
    actions::StoredUiTree ui_tree_{ui_clock_};
    std::shared_ptr<platform::sim::SimUiElement> field;
    std::shared_ptr<platform::sim::SimUiElement> button;
};

TEST_F(SimUiRoutes, AgentsSetAndInvokeListedElementsWithAndWithoutAHeldLock) {
    const Agent a = join();
    EXPECT_EQ(post("/ui/set", "{" + creds(a) + R"(,"id":"e2","text":"Ada"})")->body, R"({"ok":true})");
    EXPECT_EQ(field->value, u"Ada");
    EXPECT_EQ(status_body(), R"({"hold":null,"ok":true,"queue":0})");

    EXPECT_EQ(post("/input-lock", "{" + creds(a) + "}")->status, 200u);
    EXPECT_EQ(post("/ui/invoke", "{" + creds(a) + R"(,"id":"e3"})")->body, R"({"ok":true})");
    EXPECT_EQ(button->invoked, 1);
    EXPECT_EQ(status_body(), hold_of(a));

    // Once released, another agent acts: the operation's own sentence comes back, and a 2 MiB body never reaches it.
    clock_.advance(std::chrono::seconds(1));
    const Agent b = join("b");
    EXPECT_EQ(post("/input-lock/release", "{" + creds(a) + "}")->status, 200u);
    auto wrong = post("/ui/set", "{" + creds(b) + R"(,"id":"e3","text":"x"})");
    EXPECT_EQ(wrong->status, 409u);
    EXPECT_EQ(wrong->body,
              R"({"error":"That element has no text value. POST /ui/click, or GET /ui?role=edit.","ok":false})");
    auto big = post("/ui/set", "{" + creds(b) + R"(,"id":"e2","text":")" + std::string(2 << 20, 'x') + "\"}");
    EXPECT_EQ(big->status, 413u);
    EXPECT_EQ(field->value, u"Ada");
}

// The website's hold, a person's input and an expired id each refuse the agent's element action, and the element
// keeps its text and its invoke count.
TEST_F(SimUiRoutes, TheWebsiteAPersonAndAnExpiredIdRefuseAndChangeNothing) {
    const Agent a = join();
    ASSERT_EQ(desk_.lock.take(std::string(input::WEBSITE_AGENT), std::chrono::seconds(0)), LockOutcome::Granted);
    auto waiting = std::async(std::launch::async, [&] { return post("/ui/set", "{" + creds(a) + R"(,"id":"e2","text":"Ada"})"); });
    while (desk_.clock.waiting() == 0) std::this_thread::yield();
    desk_.clock.advance(std::chrono::seconds(1));  // the agent's one-second wait for its turn runs out
    auto busy = waiting.get();
    EXPECT_EQ(busy->status, 409u);
    EXPECT_EQ(busy->body, R"({"error":"The input lock is held. Wait for the turn.","ok":false})");
    EXPECT_EQ(status_body(), R"({"hold":"website","ok":true,"queue":0})");
    EXPECT_TRUE(desk_.lock.release(std::string(input::WEBSITE_AGENT)));

    desk_.person_moves();
    auto person = post("/ui/invoke", "{" + creds(a) + R"(,"id":"e3"})");
    EXPECT_EQ(person->status, 409u);
    EXPECT_EQ(person->body, R"({"error":"A person is using the computer. Nothing was changed.","ok":false})");
    EXPECT_EQ(status_body(), R"({"hold":null,"ok":true,"queue":0})");
    desk_.advance(std::chrono::seconds(1));
    clock_.advance(std::chrono::seconds(1));

    ui_clock_.advance(std::chrono::seconds(30));  // the listing's ids have lived their 30 s
    auto expired = post("/ui/invoke", "{" + creds(a) + R"(,"id":"e3"})");
    EXPECT_EQ(expired->status, 409u);
    EXPECT_EQ(expired->body, R"({"error":"That element id expired. Call GET /ui again. Ids last 30 seconds and )"
                             R"(change on the next tree.","ok":false})");
    EXPECT_EQ(field->value, u"");
    EXPECT_EQ(button->invoked, 0);
}

}  // namespace
}  // namespace quill::door::test
