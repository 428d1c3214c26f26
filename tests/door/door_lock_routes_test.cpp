// The door's input-lock routes and UI element routes over loopback HTTP, against the lock of a watched simulated
// desktop: who holds it, taking, renewing and releasing, the website's hold, and the element operations' answers.

#include "door_fixture.hpp"

#include "input/input_lock.hpp"
#include "input/locked_actions.hpp"

#include <nlohmann/json.hpp>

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
        input::register_ui_element_ops(std::move(ops));
    }
    void TearDown() override {
        input::register_ui_element_ops({});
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
    input::register_ui_element_ops({});
    auto none = post("/ui/invoke", "{" + creds(a) + R"(,"id":"e1"})");
    EXPECT_EQ(none->status, 409u);
    EXPECT_EQ(none->body, R"({"error":"The UI tree is not available here. Nothing was changed.","ok":false})");
}

}  // namespace
}  // namespace quill::door::test
