// The door over loopback HTTP: the guard's tables, every kind of body refusal, the agent and cursor routes with
// their limits, the pointer and keyboard routes on the simulated desktop, and the keys an agent leaves down.

#include "door_fixture.hpp"

#include "door/door_guard.hpp"
#include "input/injector.hpp"
#include "platform/input.hpp"
#include "platform/sim/input_world.hpp"

#include <nlohmann/json.hpp>

namespace quill::door::test {
namespace {

namespace sim = platform::sim;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST_F(ServedDoor, TheGuardChecksHostOriginAndTokenInThatOrder) {
    struct Case {
        Headers headers;
        unsigned status;
        bool cors;
    };
    const std::string bad_byte = std::string("127.0.0.1\xFF");
    const std::vector<Case> cases = {
        {{}, 200, false},
        {{{"Host", ""}}, 200, false},  // our client drops an empty value: no Host at all passes
        {{{"Host", "127.0.0.1:9"}}, 200, false},
        {{{"Host", "LocalHost"}}, 200, false},
        {{{"Host", "[::1]:18742"}}, 200, false},
        {{{"Host", "127.0.0.2"}}, 403, false},
        {{{"Host", "localhost."}}, 403, false},
        {{{"Host", "rebind.example:18742"}}, 403, false},
        {{{"Host", "::1"}}, 403, false},
        {{{"Host", "user@localhost"}}, 403, false},
        {{{"Host", bad_byte}}, 200, false},  // not text: as if absent
        {{{"Origin", "http://localhost:3000"}}, 200, true},
        {{{"Origin", "https://127.0.0.1"}}, 200, true},
        {{{"Origin", "http://[::1]:8/page"}}, 200, true},
        {{{"Origin", "null"}}, 403, false},
        {{{"Origin", "HTTP://localhost"}}, 403, false},
        {{{"Origin", "http://192.168.1.2"}}, 403, false},
        {{{"Origin", "http://rebind.example"}, {"Authorization", "Bearer wrong"}}, 403, false},
        {{{"Authorization", "bearer " + TOKEN}}, 200, false},
        {{{"Authorization", "  Bearer    " + TOKEN + "  "}}, 200, false},
        {{{"Authorization", "BEARER " + TOKEN}}, 401, false},
        {{{"Authorization", "Basic " + TOKEN}}, 401, false},
        {{{"Authorization", "Bearer"}}, 401, false},
        {{{"Authorization", "Bearer " + TOKEN.substr(1)}}, 401, false},
        {{{"Authorization", "Bearer " + TOKEN + "0"}}, 401, false},
        {{{"Authorization", "Bearer " + TOKEN + "\x80"}}, 401, false},
        {{{"Authorization", ""}}, 401, false},
        {{{"Authorization", ""}, {"Origin", "http://localhost:1"}}, 401, true},
    };
    for (const auto& c : cases) {
        auto answer = send("GET", "/health", {}, c.headers);
        ASSERT_TRUE(answer);
        const std::string what = c.headers.empty() ? "plain" : c.headers.front().first + "=" + c.headers.front().second;
        EXPECT_EQ(answer->status, c.status) << what;
        EXPECT_EQ(answer->header("access-control-allow-origin").has_value(), c.cors) << what;
        EXPECT_EQ(answer->body, c.status == 200 ? R"({"ok":true})" : R"({"ok":false})") << what;
        if (c.cors) {
            EXPECT_EQ(answer->header("vary"), "Origin") << what;
        }
    }
}

TEST_F(ServedDoor, PreflightsUnknownPathsAndMethodsTheDoorDoesNotServe) {
    auto pre = send("OPTIONS", "/click", {}, {{"Authorization", ""}, {"Origin", "http://localhost:5"}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204u);
    EXPECT_EQ(pre->header("access-control-allow-origin"), "http://localhost:5");
    EXPECT_EQ(pre->header("access-control-allow-headers"), "authorization, content-type");
    EXPECT_EQ(pre->header("access-control-allow-methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(pre->header("allow"), "POST");
    auto bare = send("OPTIONS", "/click", {}, {{"Authorization", ""}});
    EXPECT_EQ(bare->status, 204u);
    EXPECT_FALSE(bare->header("access-control-allow-origin"));
    EXPECT_EQ(send("OPTIONS", "/click", {}, {{"Origin", "http://evil.example"}})->status, 403u);

    auto unknown = send("GET", "/nope", {}, {{"Authorization", ""}, {"Origin", "http://evil.example"}});
    EXPECT_EQ(unknown->status, 404u);
    EXPECT_TRUE(unknown->body.empty());
    EXPECT_FALSE(unknown->header("access-control-allow-origin"));
    auto no_token = send("GET", "/click", {}, {{"Authorization", ""}});
    EXPECT_EQ(no_token->status, 401u);
    EXPECT_EQ(no_token->header("allow"), "POST");
    auto wrong_method = send("GET", "/click");
    EXPECT_EQ(wrong_method->status, 405u);
    EXPECT_EQ(wrong_method->header("allow"), "POST");
    EXPECT_EQ(send("DELETE", "/health")->header("allow"), "GET,HEAD");
    auto head = send("HEAD", "/health");
    EXPECT_EQ(head->status, 200u);
    EXPECT_TRUE(head->body.empty());
}

TEST_F(ServedDoor, EveryBodyFaultGetsItsAnswerAndChangesNothing) {
    struct Case {
        std::string path;
        std::string body;
        std::string content_type;
        unsigned status;
        std::string text;
    };
    const std::string parse = "Failed to parse the request body as JSON: ";
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    const std::string json_type = "Expected request with `Content-Type: application/json`";
    const std::vector<Case> cases = {
        {"/click", "{}", "", 415, json_type},
        {"/click", "{}", "text/plain", 415, json_type},
        {"/click", "{}", "application/jsonx", 415, json_type},
        {"/click", "{}", "application/json\xFF", 415, json_type},
        {"/click", "{}", "Application/JSON; charset=UTF-8", 422, data + "missing field `x` at line 1 column 2"},
        {"/click", "{}", "application/problem+json", 422, data + "missing field `x` at line 1 column 2"},
        {"/click", "[0.5]", "", 422, data + "invalid length 1, expected struct ClickBody with 5 elements at line 1 column 5"},
        {"/click", R"([0.5,0.25,0,"a","b",1])", "", 400, parse + "trailing characters at line 1 column 21"},
        {"/click", "[0.5,0.25,]", "", 400, parse + "trailing comma at line 1 column 11"},
        {"/click", R"({"x":0.5,"y":0.5,"button":300})", "", 422,
         data + "button: invalid value: integer `300`, expected u8 at line 1 column 29"},
        {"/click", R"({"x":0.5,"y":0.5,"button":1.0})", "", 422,
         data + "button: invalid type: floating point `1.0`, expected u8 at line 1 column 29"},
        {"/move", R"({"x":0,"y":0,"x":0})", "", 422, data + "duplicate field `x` at line 1 column 16"},
        {"/move", R"({"x":0,"y":0,"note":[1,2)", "", 400, parse + "note: EOF while parsing a list at line 1 column 24"},
        {"/type", R"({"text":"a","secret":null})", "", 422,
         data + "secret: invalid type: null, expected a string at line 1 column 25"},
        {"/type", "null", "", 422, data + "invalid type: null, expected struct TypeBody at line 1 column 4"},
        {"/type", "", "", 400, parse + "EOF while parsing a value at line 1 column 0"},
        {"/type", "\xEF\xBB\xBF{}", "", 400, parse + "expected value at line 1 column 1"},
        {"/cursors", R"({"id":"a","x":0,"y":0})", "", 422, data + "missing field `agent` at line 1 column 22"},
    };
    const auto changes = registry_->change_count();
    for (const auto& c : cases) {
        Headers extra;
        if (!c.content_type.empty()) extra.emplace_back("Content-Type", c.content_type);
        if (c.content_type.empty() && c.status == 415) extra.emplace_back("Content-Type", "");
        auto answer = send("POST", c.path, c.body, extra);
        ASSERT_TRUE(answer) << c.body;
        EXPECT_EQ(answer->status, c.status) << c.body;
        EXPECT_EQ(answer->body, c.text) << c.body;
        EXPECT_EQ(answer->header("content-type"), "text/plain; charset=utf-8") << c.body;
    }
    EXPECT_EQ(registry_->change_count(), changes);
    EXPECT_EQ(limiter_->key_count(), 0u);
    EXPECT_TRUE(sim::input_world()->sent.empty());

    // A body read in full goes on to the agent check; bytes after the record are ignored.
    auto read = post("/click", R"({"x":0.5,"y":0.25}xyz)");
    EXPECT_EQ(read->status, 400u);
    EXPECT_EQ(read->body, R"({"error":"That agent is not connected. POST /agents first.","ok":false})");
}

TEST_F(ServedDoor, TwoMebibytesOfNestedBracketsAreReadAndOneByteMoreIs413) {
    const std::string head = R"({"x":0,"y":0,"n":)";
    const std::size_t limit = 2'097'152;
    const std::size_t depth = (limit - head.size() - 1) / 2;
    std::string body = head + std::string(depth, '[') + std::string(depth, ']');
    body += std::string(limit - body.size() - 1, ' ') + "}";
    ASSERT_EQ(body.size(), limit);
    auto read = post("/move", body);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 400u);  // read, then refused by the agent check
    EXPECT_NE(read->body.find("That agent is not connected."), std::string::npos);
    auto big = post("/move", body + " ");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413u);
    EXPECT_EQ(big->body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(ServedDoor, AgentsJoinDrawCursorsAndLeave) {
    auto answer = post("/agents", R"({"label":"  my\tbot  "})");
    ASSERT_EQ(answer->status, 200u);
    auto j = nlohmann::json::parse(answer->body);
    EXPECT_EQ(j["label"], "my bot");
    EXPECT_EQ(j["c"], 0);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["agent"].get<std::string>().size(), 16u);
    EXPECT_EQ(answer->header("cache-control"), "no-store");
    const Agent a{j["agent"], j["secret"]};

    // The secret is checked before the cursor's own values.
    auto wrong = post("/cursors", R"({"agent":")" + a.id + R"(","secret":"x","id":"a.b","x":0,"y":0})");
    EXPECT_EQ(wrong->body, R"({"error":"That agent secret does not match. Use the secret from POST /agents.","ok":false})");
    EXPECT_EQ(post("/cursors", "{" + creds(a) + R"(,"id":" c1 ","label":"hand","x":1,"y":0.12344})")->status, 200u);
    EXPECT_EQ(registry_->agent_cursors_message().text,
              R"({"cursors":[{"agent":")" + a.id + R"(","c":0,"id":"c1","label":"hand","x":1.0,"y":0.1234}],"t":"agents"})");
    auto spaced = post("/cursors/remove", "{" + creds(a) + R"(,"id":" c1 "})");
    EXPECT_EQ(spaced->body, R"({"error":"That cursor is not on this agent.","ok":false})");
    EXPECT_EQ(post("/cursors/remove", "{" + creds(a) + R"(,"id":"c1"})")->status, 200u);

    EXPECT_EQ(post("/agents/leave", "{" + creds(a) + "}")->status, 200u);
    auto again = post("/agents/leave", "{" + creds(a) + "}");
    EXPECT_EQ(again->status, 400u);
    EXPECT_EQ(again->body, R"({"error":"That agent is not connected. POST /agents first.","ok":false})");
}

TEST_F(ServedDoor, JoinsAreLimitedBySecondByCountAndByTheRandomSource) {
    for (int i = 0; i < 8; ++i) join();
    auto ninth = post("/agents", "{}");
    EXPECT_EQ(ninth->status, 429u);
    EXPECT_EQ(ninth->body, R"({"error":"Slow down and try that again.","ok":false})");
    EXPECT_EQ(registry_->agent_count(), 8u);
    clock_.advance(std::chrono::seconds(1));
    for (int i = 0; i < 8; ++i) join();
    clock_.advance(std::chrono::seconds(1));
    auto full = post("/agents", "{}");
    EXPECT_EQ(full->status, 409u);
    EXPECT_EQ(full->body, R"({"error":"This desktop already has 16 agents. Leave one before joining.","ok":false})");

    // A random source that fails gives no agent: zeros would be a secret anyone could guess.
    clock_.advance(std::chrono::seconds(61));  // all sixteen expire
    const auto joins = registry_->join_count();
    const auto changes = registry_->change_count() + 1;  // the expiry pass itself counts once
    random_fails_ = true;
    input::test::CapturedLines lines;
    auto refused = post("/agents", "{}");
    EXPECT_EQ(lines.count("Quillrest could not give a program's agent a secret: the random source failed"), 1u);
    EXPECT_EQ(refused->status, 503u);
    EXPECT_EQ(refused->body, R"({"error":"The agent could not be given a secret. Try again.","ok":false})");
    EXPECT_EQ(registry_->agent_count(), 0u);
    EXPECT_EQ(registry_->join_count(), joins);
    EXPECT_EQ(registry_->change_count(), changes);
    random_fails_ = false;
    EXPECT_EQ(nlohmann::json::parse(post("/agents", "{}")->body)["c"], 0);  // 16 joins before: colour 16 % 8
}

TEST_F(ServedDoor, BadValuesAreAnsweredBeforeTheAgentCheckAndItsLimits) {
    const Agent a = join();
    struct Case {
        std::string path;
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/click", R"({"x":1.0001,"y":0,"secret":"wrong"})", "x and y are from 0 to 1."},
        {"/click", R"({"x":2,"y":0,"button":7})", "x and y are from 0 to 1."},
        {"/click", R"({"x":1,"y":0,"button":3})", "button is 0, 1, or 2."},
        {"/move", R"({"x":-0.1,"y":0})", "x and y are from 0 to 1."},
        {"/type", R"({"text":""})", "text is empty or too long."},
        {"/type", R"({"text":")" + std::string(4001, 'a') + "\"}", "text is empty or too long."},
        {"/key", R"({"code":"arrowleft","down":true})", "That key is not recognized."},
        {"/key", R"({"code":")" + std::string(33, 'A') + R"(","down":true})", "That key is not recognized."},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            auto answer = post(c.path, c.body);
            EXPECT_EQ(answer->status, 400u) << c.body;
            EXPECT_EQ(answer->body, nlohmann::json({{"error", c.error}, {"ok", false}}).dump()) << c.body;
        }
    }
    // Sixteen refusals and not one rate-limit hit: the agent's eight good calls all still pass.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(post("/move", "{" + creds(a) + R"(,"x":0.5,"y":0.5})")->status, 200u) << i;
    }
    EXPECT_EQ(post("/move", "{" + creds(a) + R"(,"x":0.5,"y":0.5})")->status, 429u);
}

TEST_F(ServedDoor, AClickIsOnePressAndOneReleaseAtTheMappedPixel) {
    const Agent a = join();
    auto answer = post("/click", "{" + creds(a) + R"(,"x":0.25,"y":0.75,"button":2})");
    ASSERT_EQ(answer->status, 200u) << answer->body;
    EXPECT_EQ(answer->body, R"({"ok":true})");
    const auto sent = sim::input_world()->sent;
    ASSERT_EQ(sent.size(), 2u);
    const auto point = input::absolute_point({0, 0, 1920, 1080}, platform::virtual_desktop(), 0.25, 0.75);
    EXPECT_TRUE(sent[0].flags & platform::MOUSE_RIGHTDOWN);
    EXPECT_TRUE(sent[1].flags & platform::MOUSE_RIGHTUP);
    for (const auto& r : sent) {
        EXPECT_EQ(r.dx, point.first);
        EXPECT_EQ(r.dy, point.second);
    }
    EXPECT_EQ(desk_.lock.status().holder, std::nullopt);  // taken for the click, then let go

    EXPECT_EQ(post("/type", "{" + creds(a) + R"(,"text":"a\nb"})")->status, 200u);
    EXPECT_EQ(sim::input_world()->typed, u"ab");
    EXPECT_EQ(post("/key", "{" + creds(a) + R"(,"code":"ArrowLeft","down":true})")->status, 200u);
    EXPECT_TRUE(sim::key_held(0x25, true));
    EXPECT_EQ(post("/key", "{" + creds(a) + R"(,"code":"ArrowLeft","down":false})")->status, 200u);
    EXPECT_FALSE(sim::key_held(0x25, true));

    // Another agent holds the lock past the click's one-second wait: the click is told to wait its turn.
    ASSERT_EQ(desk_.lock.take("other", std::chrono::seconds(1)), input::LockOutcome::Granted);
    auto busy = std::async(std::launch::async, [&] { return post("/click", "{" + creds(a) + R"(,"x":0,"y":0})"); });
    while (desk_.clock.waiting() == 0) std::this_thread::yield();
    desk_.clock.advance(std::chrono::seconds(1));
    auto refused = busy.get();
    EXPECT_EQ(refused->status, 409u);
    EXPECT_EQ(refused->body, R"({"error":"The input lock is held. Wait for the turn.","ok":false})");
}

// The release runs as a job of its own after the answer; a key still down after ten seconds never went up.
bool went_up(std::uint16_t vk) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sim::key_held(vk, false)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Keys an agent sent down go up when it leaves or expires, unless another agent holds them too.
TEST_F(ServedDoor, AnAgentThatLeavesOrExpiresTakesItsKeysUpWithIt) {
    const Agent a = join("a");
    const Agent b = join("b");
    auto press = [&](const Agent& who, const std::string& code) {
        return post("/key", "{" + creds(who) + R"(,"code":")" + code + R"(","down":true})")->status;
    };
    ASSERT_EQ(press(a, "ControlLeft"), 200u);
    ASSERT_EQ(press(a, "ShiftLeft"), 200u);
    ASSERT_EQ(press(b, "ShiftLeft"), 200u);
    ASSERT_TRUE(sim::key_held(0xA2, false));

    ASSERT_EQ(post("/agents/leave", "{" + creds(a) + "}")->status, 200u);
    EXPECT_TRUE(went_up(0xA2));
    EXPECT_TRUE(sim::key_held(0xA0, false));  // b still holds it

    clock_.advance(std::chrono::seconds(61));
    (void)post("/agents", "{}");  // any registry call runs the expiry
    EXPECT_TRUE(went_up(0xA0));
}

// A person who takes over in the middle of an agent's action gets every key the door held back up, whichever
// agent pressed it.
TEST_F(ServedDoor, APersonTakingOverGetsEveryKeyTheDoorHeldBack) {
    const Agent a = join("a");
    const Agent b = join("b");
    ASSERT_EQ(post("/key", "{" + creds(a) + R"(,"code":"ShiftLeft","down":true})")->status, 200u);
    ASSERT_TRUE(sim::key_held(0xA0, false));

    sim::input_world()->send_stalled = true;
    auto typing = std::async(std::launch::async, [&] { return post("/type", "{" + creds(b) + R"(,"text":"hello"})"); });
    while (sim::input_world()->stalled_sends == 0) std::this_thread::yield();
    desk_.person_moves();
    sim::input_world()->send_stalled = false;
    auto answer = typing.get();
    EXPECT_EQ(answer->status, 409u);
    EXPECT_EQ(answer->body, R"({"error":"A person is using the computer. The lock was released.","ok":false})");
    EXPECT_TRUE(went_up(0xA0));
    EXPECT_TRUE(context_->held.keys_of(a.id).empty());
}

// An action that fails while it holds the door's injector is answered 503 and leaves nothing in the way: the input
// lock it took goes back at once, and every later action uses the injector as the failure left it.
TEST_F(ServedDoor, AnActionThatFailedLeavesTheLockFreeAndTheInjectorUsable) {
    const Agent a = join();
    ASSERT_EQ(post("/key", "{" + creds(a) + R"(,"code":"ShiftLeft","down":true})")->status, 200u);

    screens_fail_ = true;
    auto failed = post("/click", "{" + creds(a) + R"(,"x":0.5,"y":0.5})");
    ASSERT_EQ(failed->status, 503u);
    EXPECT_EQ(failed->body, R"({"error":"The pointer is not available.","ok":false})");
    EXPECT_EQ(desk_.lock.status().holder, std::nullopt) << "the failed click kept the lock it took";
    ASSERT_TRUE(context_->injector->is_poisoned());
    screens_fail_ = false;

    struct Case {
        std::string path;
        std::string values;
        std::size_t records;
    };
    const std::vector<Case> cases = {
        {"/click", R"("x":0.25,"y":0.25)", 2},
        {"/move", R"("x":0.75,"y":0.75)", 1},
        {"/type", R"("text":"hi")", 4},
        {"/key", R"("code":"KeyA","down":true)", 1},
        {"/key", R"("code":"KeyA","down":false)", 1},
    };
    for (const auto& c : cases) {
        sim::input_world()->sent.clear();
        auto answer = post(c.path, "{" + creds(a) + "," + c.values + "}");
        ASSERT_EQ(answer->status, 200u) << c.path << " " << answer->body;
        EXPECT_EQ(sim::input_world()->sent.size(), c.records) << c.path << " " << c.values;
    }
    EXPECT_EQ(sim::input_world()->typed, u"hi");
    // The key held before the failure is still the injector's: it goes up when its agent leaves.
    ASSERT_TRUE(sim::key_held(0xA0, false));
    ASSERT_EQ(post("/agents/leave", "{" + creds(a) + "}")->status, 200u);
    EXPECT_TRUE(went_up(0xA0));
}

}  // namespace
}  // namespace quill::door::test
