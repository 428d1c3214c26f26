// The relay hold: the viewer's relay candidates held or dropped by the table, ours held while relays are in use,
// sent once released and never twice, the 33rd lost, and the relay decision recorded even with nothing held.

#include "peer/relay_hold.hpp"

#include "state/connection_mode.hpp"

#include "base/async/runtime.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace quill::peer {
namespace {

const std::string HOST = "candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host";
const std::string SRFLX = "candidate:2 1 udp 1686052607 203.0.113.7 50000 typ srflx raddr 192.168.1.5 rport 50000";

std::string relay_line(int n) {
    return "candidate:3 1 udp 41885439 198.51.100.9 " + std::to_string(60000 + n) + " typ relay raddr 0.0.0.0 rport 0";
}

CandidateMessage viewer_candidate(const std::string& line) { return CandidateMessage{line, "0", 0, std::nullopt}; }

TEST(RelayHold, TheViewersCandidatesFollowTheTable) {
    RelayHold hold;
    EXPECT_FALSE(hold_relay_candidate(hold, viewer_candidate(HOST), true));
    EXPECT_TRUE(hold_relay_candidate(hold, viewer_candidate(relay_line(0)), false));  // never added
    EXPECT_TRUE(hold.viewer.empty());
    for (int i = 0; i < 33; ++i) EXPECT_TRUE(hold_relay_candidate(hold, viewer_candidate(relay_line(i)), true));
    EXPECT_EQ(hold.viewer.size(), HELD_CANDIDATES);
    clear_held_candidates(hold);
    EXPECT_TRUE(hold.viewer.empty());
    EXPECT_FALSE(relay_hold_released(hold));
    hold.released = true;
    EXPECT_FALSE(hold_relay_candidate(hold, viewer_candidate(relay_line(1)), true));
}

struct Session {
    base::async::Runtime runtime{4};
    std::shared_ptr<rtc::PeerConnection> connection;
    state::TextReceiver viewer;
    std::shared_ptr<LocalCandidateContext> context;

    explicit Session(bool relay_in_use) : Session(state::make_text_queue(), relay_in_use) {}
    Session(std::pair<state::TextSender, state::TextReceiver> queue, bool relay_in_use)
        : viewer(std::move(queue.second)),
          context(std::make_shared<LocalCandidateContext>(std::move(queue.first))) {
        context->hold = std::make_shared<RelayHold>();
        context->test_line_printed = std::make_shared<std::atomic<bool>>(false);
        context->mapping_mode = state::MappingMode::unmapped;
        context->relay_in_use = relay_in_use;
        connection = *runtime.block_on(rtc::PeerConnection::create({}));
    }
    ~Session() { runtime.block_on(connection->close()); }

    void gather(const std::string& line) { handle_local_candidate(*context, rtc::IceCandidateInit{line, "", 0}); }

    std::vector<std::string> sent() {
        std::vector<std::string> lines;
        for (;;) {
            auto text = viewer.try_receive();
            if (!text) return lines;
            auto json = nlohmann::json::parse(*text);
            EXPECT_EQ(json["candidate"]["sdpMid"], "0");
            lines.push_back(json["candidate"]["candidate"]);
        }
    }
};

TEST(RelayHold, OurRelayCandidatesWaitForTheReleaseAndGoOutOnce) {
    Session s(true);
    s.gather(HOST);
    s.gather(SRFLX);
    for (int i = 0; i < 33; ++i) s.gather(relay_line(i));
    EXPECT_EQ(s.sent(), (std::vector<std::string>{HOST, SRFLX}));

    state::CONNECTION_MODE.store(0);
    s.runtime.block_on(release_relay_hold(*s.context->hold, *s.connection, s.context->outbound, state::MappingMode::unmapped));
    EXPECT_EQ(state::CONNECTION_MODE.load(), 2);
    auto released = s.sent();
    ASSERT_EQ(released.size(), HELD_CANDIDATES);  // the 33rd is lost for good
    EXPECT_EQ(released.front(), relay_line(0));
    EXPECT_EQ(released.back(), relay_line(31));
    s.gather(relay_line(40));
    EXPECT_EQ(s.sent(), std::vector<std::string>{relay_line(40)});
}

TEST(RelayHold, WithoutRelaysOrAfterTheDirectDecisionNothingRelayGoesOut) {
    Session without(false);
    without.gather(relay_line(0));
    EXPECT_TRUE(without.sent().empty());
    EXPECT_TRUE(without.context->hold->own.empty());

    Session direct(true);
    direct.gather(relay_line(1));
    clear_held_candidates(*direct.context->hold);
    direct.gather(relay_line(2));  // still held after the direct decision
    EXPECT_TRUE(direct.sent().empty());
    EXPECT_EQ(direct.context->hold->own.size(), 1u);

    // A release with nothing held still records the relay decision.
    Session empty(true);
    state::CONNECTION_MODE.store(1);
    empty.runtime.block_on(release_relay_hold(*empty.context->hold, *empty.connection, empty.context->outbound, state::MappingMode::unmapped));
    EXPECT_EQ(state::CONNECTION_MODE.load(), 2);
}

TEST(RelayHold, LoopbackLinkLocalAndNamedAddressesNeverGoOut) {
    Session s(false);
    for (const char* line : {"candidate:1 1 udp 1 127.0.0.1 5 typ host", "candidate:1 1 udp 1 ::1 5 typ host",
                             "candidate:1 1 udp 1 fe80::1 5 typ host", "candidate:1 1 udp 1 abc.local 5 typ host",
                             "candidate:1 1 udp 1 0.0.0.0 5 typ host", "candidate:1 1 udp 1 8.8.8.8 5 typ prflx"}) {
        s.gather(line);
    }
    EXPECT_TRUE(s.sent().empty());
}

}  // namespace
}  // namespace quill::peer
