// The agent registry on its own: labels, colours, expiry, cursor rules, the secret check and what viewers and
// pictures get.

#include "door/agent_registry.hpp"
#include "door/rate_limiter.hpp"

#include "door_fixture.hpp"

#include <gtest/gtest.h>

namespace quill::door::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class Registry : public ::testing::Test {
protected:
    TestClock clock_;
    std::uint64_t counter_ = 1;
    AgentRegistry registry_{clock_, [this](std::span<std::uint8_t> out) -> base::Result<void> {
                                for (auto& b : out) b = static_cast<std::uint8_t>(counter_++);
                                return {};
                            }};
};

TEST(AgentLabel, ControlsAreDroppedWhiteSpaceTidiedAndTheCutComesFirst) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "agent"},
        {"\x01\x02\x7F", "agent"},
        {" \t\xC2\xA0\xE3\x80\x80 ", "agent"},
        {"  a\tb  ", "a b"},
        {std::string(30, 'x'), std::string(24, 'x')},
        {"a" + std::string(20, ' ') + "bcdefgh", "a bcd"},
        {std::string("ab\0cd", 5) + "\xC2\x85" "e", "abcde"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_agent_label(in), out) << in;
}

TEST_F(Registry, ColoursCycleAndAnAgentExpiresOnlyPastSixtySeconds) {
    std::vector<JoinedAgent> joined;
    for (int i = 0; i < 9; ++i) {
        auto j = registry_.join_agent("a");
        ASSERT_TRUE(j.agent);
        joined.push_back(*j.agent);
        if (i < 8) {
            ASSERT_FALSE(registry_.leave_agent(j.agent->id));
        }
    }
    EXPECT_EQ(joined[0].colour, 0);
    EXPECT_EQ(joined[7].colour, 7);
    EXPECT_EQ(joined[8].colour, 0);
    EXPECT_NE(joined[0].id, joined[0].secret);

    const auto& last = joined[8];
    clock_.advance(seconds(60));
    EXPECT_FALSE(registry_.check_agent_secret(last.id, last.secret));  // exactly 60 s: still here, and renewed
    clock_.advance(seconds(60) + milliseconds(1));
    const auto changes = registry_.change_count();
    EXPECT_EQ(registry_.check_agent_secret(last.id, last.secret), std::string(NOT_CONNECTED));
    EXPECT_EQ(registry_.change_count(), changes + 1);
}

TEST_F(Registry, SecretsMatchOnlyWhole) {
    const auto a = *registry_.join_agent("a").agent;
    for (const std::string& wrong : {std::string(), a.secret.substr(1), a.secret + "0", a.secret.substr(0, 15) + "g"}) {
        EXPECT_EQ(registry_.check_agent_secret(a.id, wrong),
                  std::string("That agent secret does not match. Use the secret from POST /agents."))
            << wrong;
    }
    EXPECT_EQ(registry_.check_agent_secret(a.id + " ", a.secret), std::string(NOT_CONNECTED));
    EXPECT_FALSE(registry_.check_agent_secret(a.id, a.secret));
}

TEST_F(Registry, CursorRulesAndTheirOrderOfChecks) {
    const auto a = *registry_.join_agent("a").agent;
    const std::string id_rule = "id is 1 to 32 letters, digits, dash, or underscore.";
    const std::string xy_rule = "x and y are from 0 to 1.";
    struct Case {
        std::string agent;
        std::string id;
        double x;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {a.id, std::string(33, 'a'), 0, id_rule},
        {a.id, "a.b", 2, id_rule},  // the id is checked before x
        {a.id, "\xC3\xA9", 0, id_rule},
        {a.id, "   ", 0, id_rule},
        {"nobody", "ok", 1.0000001, xy_rule},  // x before the agent
        {"nobody", "ok", 0, std::string(NOT_CONNECTED)},
        {a.id, "ok", 1, std::nullopt},
        {a.id, std::string(32, 'Z'), 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(registry_.set_agent_cursor(c.agent, c.id, "", c.x, 0), c.refusal) << c.id;

    for (int i = 0; i < 30; ++i) ASSERT_FALSE(registry_.set_agent_cursor(a.id, "c" + std::to_string(i), "", 0, 0));
    EXPECT_EQ(registry_.set_agent_cursor(a.id, "one-more", "", 0, 0),
              std::string("An agent can draw 32 cursors. Remove one first."));
    const auto changes = registry_.change_count();
    EXPECT_FALSE(registry_.set_agent_cursor(a.id, "ok", "", 0.5, 0.5));  // an existing id moves
    EXPECT_EQ(registry_.change_count(), changes + 1);
}

TEST_F(Registry, TheMessageListsAgentsInJoinOrderAndCursorsByBytes) {
    EXPECT_EQ(registry_.agent_cursors_message().text, R"({"cursors":[],"t":"agents"})");
    EXPECT_FALSE(registry_.agent_cursors_message().any_cursor);
    counter_ = 200;  // the first agent's id sorts after the second's
    const auto first = *registry_.join_agent("one").agent;
    counter_ = 1;
    const auto second = *registry_.join_agent("two").agent;
    ASSERT_GT(first.id, second.id);
    ASSERT_FALSE(registry_.set_agent_cursor(second.id, "z", "", 0, 0));
    ASSERT_FALSE(registry_.set_agent_cursor(first.id, "ab", "", 0, 0));
    ASSERT_FALSE(registry_.set_agent_cursor(first.id, "a", "", 0, 0));
    ASSERT_FALSE(registry_.set_agent_cursor(first.id, "B", "", 0.5, 1));
    const auto message = registry_.agent_cursors_message();
    EXPECT_TRUE(message.any_cursor);
    auto pos = [&](const std::string& needle) { return message.text.find(needle); };
    EXPECT_LT(pos(R"("id":"B")"), pos(R"("id":"a")"));
    EXPECT_LT(pos(R"("id":"a")"), pos(R"("id":"ab")"));
    EXPECT_LT(pos(R"("id":"ab")"), pos(R"("id":"z")"));

    const auto overlays = registry_.agent_cursor_overlays();
    ASSERT_EQ(overlays.size(), 4u);
    EXPECT_EQ(overlays[0].pixel, 0xFF5B8DEFu);  // colour 0: bytes 239, 141, 91, 255
    EXPECT_EQ(overlays[0].x, 0.5);
    EXPECT_EQ(overlays[3].pixel, 0xFF4CC98Au);  // colour 1
}

TEST(RateLimits, ASlidingSecondPerKeyAndRefusalsChargeNothing) {
    TestClock clock;
    RateLimiter limiter(clock);
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(limiter.hit({{"agent:a", 8}, {"door-all", 32}})) << i;
    EXPECT_TRUE(limiter.hit({{"agent:a", 8}, {"door-all", 32}}));
    clock.advance(milliseconds(999));
    EXPECT_TRUE(limiter.hit({{"agent:a", 8}}));
    clock.advance(milliseconds(1));
    EXPECT_FALSE(limiter.hit({{"agent:a", 8}, {"door-all", 32}}));

    // Past 64 keys the ones whose newest hit is oldest go first, before this call's own keys are looked at.
    for (int i = 0; i < 70; ++i) {
        clock.advance(milliseconds(1));
        ASSERT_FALSE(limiter.hit({{"k" + std::to_string(i), 1}}));
    }
    EXPECT_FALSE(limiter.hit({{"k69b", 1}}));
    EXPECT_LE(limiter.key_count(), RateLimiter::MAX_KEYS + 1);
    EXPECT_FALSE(limiter.hit({{"agent:a", 1}}));  // dropped with the oldest: it starts again from no hits
    EXPECT_TRUE(limiter.hit({{"k69", 1}}));
}

}  // namespace
}  // namespace quill::door::test
