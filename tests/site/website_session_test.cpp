// The website session against the fake website: "hello" and the ping grid, the website's own messages, viewers
// let in and out with their signalling, desktop-action admission, and messages in every wrong shape.

#include "session_harness.hpp"

#include "site/viewer_session.hpp"
#include "state/action_requests.hpp"
#include "state/computer_name.hpp"

#include "platform/sim/world.hpp"
#include "shell/banner.hpp"

#include "base/async/run_blocking.hpp"
#include "base/hash.hpp"
#include "support/captured_lines.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <set>

namespace quill::site::test {
namespace {

namespace asio = boost::asio;
namespace sim = platform::sim;
using namespace std::chrono_literals;

// Peer sessions for these tests: each records its settings, hands every inbound text to the test, and writes
// what the test gives it for the viewer. The record notes when a session stopped.
struct PeerRecord {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<state::PeerSessionSettings*> running;  // alive while the session runs
    std::vector<std::string> inbound;
    std::vector<state::MappingMode> mapping_modes;
    std::vector<std::size_t> relay_counts;
    std::size_t started = 0;
    std::size_t stopped = 0;
    std::optional<state::TextSender> to_viewer;  // of the newest session

    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, pred);
    }
};

PeerRecord& peers() {
    static PeerRecord record;
    return record;
}

asio::awaitable<base::Result<void>> recording_peer(state::PeerSessionSettings settings) {
    PeerRecord& record = peers();
    struct Stopped {
        ~Stopped() {
            std::lock_guard<std::mutex> lock(peers().mutex);
            ++peers().stopped;
            peers().changed.notify_all();
        }
    } stopped;
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        ++record.started;
        record.mapping_modes.push_back(settings.mapping_mode);
        record.relay_counts.push_back(settings.relay_servers.size());
        record.to_viewer = settings.outbound;
        record.changed.notify_all();
    }
    for (;;) {
        auto text = co_await settings.inbound.receive();
        if (!text) co_return base::Result<void>{};
        std::lock_guard<std::mutex> lock(record.mutex);
        record.inbound.push_back(*text);
        record.changed.notify_all();
    }
}

class WebsiteSession : public SessionHarness {
protected:
    void SetUp() override {
        SessionHarness::SetUp();
        {
            std::lock_guard<std::mutex> lock(peers().mutex);
            peers().inbound.clear();
            peers().mapping_modes.clear();
            peers().relay_counts.clear();
            peers().started = peers().stopped = 0;
            peers().to_viewer.reset();
        }
        options.peer_session_runner = recording_peer;
        shell::ACTIVE_CONTROLS.store(0);
    }
    void TearDown() override {
        SessionHarness::TearDown();
        // Every peer session has let go before the runtime goes.
        EXPECT_TRUE(peers().wait([] { return peers().stopped == peers().started; }));
        {
            std::lock_guard<std::mutex> lock(peers().mutex);
            peers().to_viewer.reset();  // holds the runtime's executor
        }
    }
};

TEST(WebsiteSessionTexts, HelloApiHashAndRejectKinds) {
    state::Saved snapshot;
    snapshot.token = "t\"1";
    snapshot.public_key = "pk";
    snapshot.relay = false;
    snapshot.sharing = true;
    snapshot.api_token = std::string(32, 'A') + std::string(32, '9');
    EXPECT_EQ(hello_text(snapshot, "Desk", "DESK-PC"),
              R"({"apiHash":")" + base::sha256_hex(snapshot.api_token) +
                  R"(","build":72,"name":"Desk","publicKey":"pk","relay":false,"sharing":true,"token":"t\"1","type":"hello","windows":"DESK-PC"})");

    for (const std::string& no_hash : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                       std::string()}) {
        EXPECT_EQ(api_hash(no_hash), "") << no_hash;
    }

    const std::vector<std::pair<std::optional<std::string>, std::string>> reasons = {
        {"busy", "busy"}, {"token", "token"}, {"website", "website"}, {"Busy", "retry"},
        {"later", "retry"}, {std::nullopt, "retry"}, {" token", "retry"}};
    for (const auto& [reason, kind] : reasons) EXPECT_EQ(reject_kind(reason), kind) << reason.value_or("<none>");
}

TEST_F(WebsiteSession, PingsKeepToTheTwentySecondGridWithoutCatchingUp) {
    const std::string hello = start();
    EXPECT_TRUE(hello.starts_with(R"({"apiHash":"","build":72,"name":")")) << hello;

    clock->advance(19s);
    settle();  // a pong, not a ping, comes first: nothing was due before 20 s
    clock->advance(1s);
    EXPECT_EQ(next(), R"({"token":"website-token","type":"ping"})");

    // 45 s pass at once, as in a long engage: the ticks at 40 s and 60 s give one ping, not two.
    clock->advance(45s);
    EXPECT_EQ(next(), R"({"token":"website-token","type":"ping"})");
    settle();
    clock->advance(14s);  // 79 s
    settle();
    clock->advance(1s);  // 80 s: the grid goes on
    EXPECT_EQ(next(), R"({"token":"website-token","type":"ping"})");
}

TEST_F(WebsiteSession, RejectEndsWithItsKindAndRelinkOrTheWebsiteClosingEndWithout) {
    const std::vector<std::pair<std::string, std::string>> rejects = {
        {R"({"type":"reject","reason":"token"})", "token"},
        {R"({"type":"reject","reason":"Busy"})", "retry"},
        {R"({"type":"reject","reason":5})", "retry"},
        {R"({"type":"reject"})", "retry"},
    };
    for (const auto& [text, kind] : rejects) {
        start();
        say(text);
        EXPECT_EQ(outcome(), kind) << text;
        EXPECT_TRUE(site.wait_agent_closed(10s)) << "the socket is let go";
    }

    start();
    state->relink.notify_waiters();
    EXPECT_EQ(outcome(), "");
    EXPECT_TRUE(site.wait_agent_closed(10s));

    start();
    quill::test::CapturedLines captured;
    site.send_to_agent({quill::test::AgentFrame::Kind::close, ""});
    EXPECT_EQ(outcome(), "");
    EXPECT_NE(captured.err().find(
                  "Quillrest: the website connection closed. Connecting again.\n"),
              std::string::npos);
}

TEST_F(WebsiteSession, ReadyTakesAccountsEmailNameApiTokenAndRelays) {
    {
        auto saved = state::lock_saved(*state);
        saved->accounts = {{"", "website-token", ""}, {"", "other", ""}};
        saved->windows_name = state::computer_name();
        saved->name = saved->windows_name;
    }
    lock_hello(*state)->reconnect_backoff = 48s;
    lock_hello(*state)->token_refused_since = 5s;
    start();
    const std::string api_token(64, 'c');
    quill::test::CapturedLines captured;
    say(R"({"type":"ready","accounts":[" Ann@Example.COM ",5,"  ","ÉVE@x.org"],"email":" Me@Example.COM ",)"
        R"("name":"  Front Desk  ","apiToken":")" + api_token + R"(","iceServers":[)"
        R"({"urls":["turn:a.example:3478","stun:b.example"],"username":"u","credential":"c"},)"
        R"({"urls":"TURNS:c.example:443","username":"u","credential":"c"},{"urls":["turn:d"],"username":"u"}]})");
    settle();
    const std::string err = captured.err();
    EXPECT_NE(err.find("Quillrest: the website offered 2 relay address(es).\n"), std::string::npos) << err;

    const state::Saved saved = *state::lock_saved(*state);
    EXPECT_EQ(saved.linked_emails, (std::vector<std::string>{"ann@example.com", "éve@x.org"}));
    EXPECT_EQ(saved.accounts[0].email, "me@example.com");
    EXPECT_EQ(saved.accounts[1].email, "");
    EXPECT_EQ(saved.name, "Front Desk");
    EXPECT_TRUE(saved.name_locked);
    EXPECT_EQ(saved.api_token, api_token);
    EXPECT_EQ(lock_hello(*state)->reconnect_backoff, 3s);
    EXPECT_FALSE(lock_hello(*state)->token_refused_since.has_value());

    // A second address for the same account, a name too long or not ASCII: nothing changes.
    say(R"({"type":"ready","email":"new@example.com","name":")" + std::string(43, 'n') + R"("})");
    say(R"({"type":"ready","name":"Büro"})");
    say(R"({"type":"ready","name":"   "})");
    settle();
    EXPECT_EQ(state::lock_saved(*state)->accounts[0].email, "me@example.com");
    EXPECT_EQ(state::lock_saved(*state)->name, "Front Desk");
}

TEST_F(WebsiteSession, EngageStartsTheViewerAndReleaseStopsIt) {
    state::lock_saved(*state)->sharing = true;
    start();
    say(R"({"type":"ready","iceServers":[{"urls":["turn:a:1","turn:b:2"],"username":"u","credential":"c"},)"
        R"({"urls":"turn:c:3","username":"u","credential":"c"}]})");
    settle();

    quill::test::CapturedLines captured;
    say(R"({"type":"engage","viewer":"v1"})");
    EXPECT_EQ(next(), R"({"type":"armed","viewer":"v1"})");
    EXPECT_NE(captured.err().find("Quillrest: opening a session with 3 relay address(es).\n"),
              std::string::npos);
    say(R"({"type":"engage","viewer":"v1"})");  // already engaged: nothing
    settle();
    EXPECT_EQ(state->active_sessions.load(), 1u);
    EXPECT_EQ(shell::ACTIVE_CONTROLS.load(), 1u);
    ASSERT_TRUE(peers().wait([] { return peers().started == 1; }));
    EXPECT_EQ(peers().mapping_modes[0], state::MappingMode::unmapped) << "no router mapping";
    EXPECT_EQ(peers().relay_counts[0], 2u);

    // Signalling for the viewer goes to its session byte for byte, whatever the type's length; others' is dropped.
    const std::vector<std::string> forwarded = {
        R"({"type":"webrtc_offer","viewer":"v1","sdp":"x y"})", R"({"type":"x","viewer":"v1"})",
        R"({"viewer":"v1","type":"ninebytes"})"};
    for (const auto& text : forwarded) say(text);
    say(R"({"type":"webrtc_offer","viewer":"v2"})");
    settle();
    ASSERT_TRUE(peers().wait([] { return peers().inbound.size() == 3; }));
    EXPECT_EQ(peers().inbound, forwarded);

    // What the peer session writes reaches the website named and sorted.
    {
        std::lock_guard<std::mutex> lock(peers().mutex);
        // A dropped one shows as the test's wait failing.
        (void)peers().to_viewer->try_send(R"({"type":"webrtc_answer","from":"quill","answer":{"z":1,"a":2}})");
        // A dropped one shows as the test's wait failing.
        (void)peers().to_viewer->try_send(R"({"type":"note","viewer":"kept"})");
        (void)peers().to_viewer->try_send("not json");  // a dropped one shows as the test's wait failing
    }
    EXPECT_EQ(next(), R"({"answer":{"a":2,"z":1},"from":"quill","type":"webrtc_answer","viewer":"v1"})");
    EXPECT_EQ(next(), R"({"type":"note","viewer":"kept"})");
    EXPECT_EQ(next(), R"({"viewer":"v1"})");

    quill::test::CapturedLines captured_again;
    say(R"({"type":"release","viewer":"v1"})");
    say(R"({"type":"release","viewer":"v1"})");  // not engaged any more: nothing
    settle();
    EXPECT_TRUE(peers().wait([] { return peers().stopped == 1; }));
    EXPECT_EQ(captured_again.err().find("Quillrest session: "), std::string::npos);
    EXPECT_EQ(state->active_sessions.load(), 0u);
    EXPECT_EQ(shell::ACTIVE_CONTROLS.load(), 0u);
}

// The session as this build hands it over, without a peer-session module: each viewer's signalling is taken
// and dropped, viewers come and go, and the session goes on.
TEST_F(WebsiteSession, WithoutAPeerSessionModuleAViewersSignallingIsDropped) {
    options.peer_session_runner = drop_signalling;
    state::lock_saved(*state)->sharing = true;
    start();
    quill::test::CapturedLines captured;
    for (int round = 0; round < 20; ++round) {
        const std::string viewer = R"("viewer":"v)" + std::to_string(round) + R"("})";
        say(R"({"type":"engage",)" + viewer);
        EXPECT_EQ(next(), R"({"type":"armed",)" + viewer);
        say(R"({"type":"webrtc_offer","sdp":"v=0",)" + viewer);
        say(R"({"type":"webrtc_candidate","candidate":"c",)" + viewer);
        say(R"({"type":"release",)" + viewer);
    }
    settle();
    EXPECT_EQ(captured.err().find("Quillrest session: "), std::string::npos);
    EXPECT_EQ(state->active_sessions.load(), 0u);
    EXPECT_EQ(peers().started, 0u);
}

TEST_F(WebsiteSession, EngageIsDeclinedWithSharingOffOrAPromptNotAnsweredYes) {
    state::lock_saved(*state)->sharing = false;
    start();
    say(R"({"type":"engage"})");
    EXPECT_EQ(next(), R"({"type":"release","viewer":"default"})");
    EXPECT_TRUE(sim::world()->message_boxes.empty());

    {
        auto saved = state::lock_saved(*state);
        saved->sharing = true;
        saved->ask_view = true;
    }
    sim::world()->message_box_handler = [](const platform::MessageBoxRequest&) {
        return std::optional<platform::MessageBoxAnswer>(platform::MessageBoxAnswer::No);
    };
    say(R"({"type":"engage","viewer":"v9"})");
    EXPECT_EQ(next(), R"({"type":"release","viewer":"v9"})");
    EXPECT_EQ(sim::world()->message_boxes.size(), 1u);

    sim::world()->message_box_handler = [](const platform::MessageBoxRequest&) {
        return std::optional<platform::MessageBoxAnswer>(platform::MessageBoxAnswer::Yes);
    };
    say(R"({"type":"engage","viewer":"v9"})");
    EXPECT_EQ(next(), R"({"type":"armed","viewer":"v9"})");
    EXPECT_EQ(state->active_sessions.load(), 1u);

    // The session's end stops every viewer still engaged.
    state->relink.notify_waiters();
    EXPECT_EQ(outcome(), "");
    EXPECT_TRUE(peers().wait([] { return peers().stopped == 1; }));
}

TEST_F(WebsiteSession, WrongShapesAreDroppedAndActionsBeyondEightGetTheBusyReply) {
    start();
    const std::vector<std::string> wrong = {
        "not json", "[1,2]", R"({"type":5})", R"({"type":"unknownkind"})", R"({"type":"a"})",
        R"({"type":"ready","accounts":"x","email":5,"name":["a"],"apiToken":7,"iceServers":{}})",
        "{\"type\":\"x\",\"pad\":\"" + std::string(2 << 20, 'p') + "\"}"};
    for (const auto& text : wrong) say(text);
    site.send_to_agent({quill::test::AgentFrame::Kind::binary, "\x01\x02"});
    say(R"({"type":"release","viewer":"default"})");
    say(R"({"type":"release"})");
    settle();

    // With no desktop actions behind the session, every request is busy.
    say(R"({"type":"status","id":"s1"})");
    EXPECT_EQ(next(), R"({"err":"busy","error":"busy","id":"s1","ok":false,"type":"quill"})");
    state->relink.notify_waiters();
    EXPECT_EQ(outcome(), "");

    // A session handed actions that hold: eight requests run, then four more are busy at once, with their own ids.
    std::mutex mutex;
    std::condition_variable go;
    bool released = false;
    options.action_request_handler = [&](std::chrono::steady_clock::time_point, nlohmann::json request,
                                         state::TextSender outbox,
                                         std::shared_ptr<state::PublicState>) -> asio::awaitable<void> {
        auto hold = [&] {
            std::unique_lock<std::mutex> lock(mutex);
            go.wait(lock, [&] { return released; });
        };
        co_await base::async::run_blocking(std::move(hold));
        state::ACTION_REQUESTS.fetch_sub(1);  // before the reply, so that the test may count on seeing it
        // A dropped one shows as the test's wait failing.
        (void)outbox.try_send(R"({"done":")" + request["id"].get<std::string>() + R"("})");
    };
    EXPECT_TRUE(start().starts_with(R"({"apiHash":)"));
    for (int i = 0; i < 12; ++i) say(R"({"type":"click","id":"a)" + std::to_string(i) + R"("})");
    say(R"({"type":"click"})");
    for (int i = 8; i < 12; ++i)
        EXPECT_EQ(next(), R"({"err":"busy","error":"busy","id":"a)" + std::to_string(i) + R"(","ok":false,"type":"quill"})");
    EXPECT_EQ(next(), R"({"err":"busy","error":"busy","id":"","ok":false,"type":"quill"})");
    EXPECT_EQ(state::ACTION_REQUESTS.load(), 8u);
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    go.notify_all();
    std::set<std::string> done;
    for (int i = 0; i < 8; ++i) done.insert(next());
    EXPECT_EQ(done.size(), 8u);
    EXPECT_TRUE(done.contains(R"({"done":"a0"})"));
    EXPECT_EQ(state::ACTION_REQUESTS.load(), 0u);
    settle();  // and the session is still there
}

}  // namespace
}  // namespace quill::site::test
