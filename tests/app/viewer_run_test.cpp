// Viewers through the real program: a normal copy, signed in through its page inside a network namespace of the
// test's own, with the fake website beside it. The website engages viewers, relays their signalling and releases
// them, round after round, while the copy's runtime runs every session on its worker threads.

#include "program_run.hpp"

#include "support/capability.hpp"
#include "support/fake_website.hpp"
#include "support/netns.hpp"

#include "platform/folders.hpp"

#include <gtest/gtest.h>

namespace quill::app::test {
namespace {

using namespace std::chrono_literals;
using quill::test::AgentFrame;
using quill::test::FakeWebsite;

// Answers the copy's peer sessions sent to their viewers.
int answers_seen = 0;

// The next text the copy sends that is neither its own keep-alive ping nor a peer session's signalling.
std::string next_reply(FakeWebsite& site) {
    for (;;) {
        auto text = site.next_agent_text(30s);
        if (!text) return "<nothing>";
        if (text->find(R"("type":"webrtc_answer")") != std::string::npos) ++answers_seen;
        if (text->find(R"("type":"ping")") == std::string::npos &&
            text->find(R"("type":"webrtc_)") == std::string::npos) {
            return *text;
        }
    }
}

std::string fate(ProgramRun& program) {
    if (program.running()) return "the program still runs";
    return "the program ended with " + std::to_string(program.exit_code(0s).value_or(-1)) +
           " (128 and a signal's number: that signal ended it)";
}

std::string offer_text(const std::string& viewer) {
    return R"({"offer":{"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n)"
           R"(m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n)"
           R"(a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=setup:actpass\r\n)"
           R"(a=fingerprint:sha-256 6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n)"
           R"(a=sctp-port:5000\r\n","type":"offer"},"type":"webrtc_offer","viewer":")" +
           viewer + R"("})";
}

std::string candidate_text(const std::string& viewer) {
    return R"({"candidate":{"candidate":"candidate:1 1 udp 2122260223 10.99.0.9 50000 typ host",)"
           R"("sdpMLineIndex":0,"sdpMid":"0"},"type":"webrtc_ice_candidate","viewer":")" +
           viewer + R"("})";
}

std::string viewer_text(const std::string& type, const std::string& viewer) {
    return R"({"type":")" + type + R"(","viewer":")" + viewer + R"("})";
}

TEST(ViewerRun, ANormalCopyArmsEveryViewerAndLivesThroughTheirSignallingAndRelease) {
    std::string why;
    QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why), why);
    quill::test::NetNamespace ns;
    auto site = ns.run([] { return std::make_unique<FakeWebsite>(); });
    site->answer("POST", "/api/agent/enroll",
                 quill::test::HttpAnswer::json(200, R"({"token":"T-signed","computerId":"C-1"})"));

    ProgramRun program(platform::temp_folder() / "viewer-run-program",
                       {"QUILL_PUBLIC_SITE=" + site->site(),
                        "XDG_DATA_HOME=" + (platform::temp_folder() / "viewer-run-data").string()},
                       ns.prefix());
    ASSERT_NO_FATAL_FAILURE(sign_in_fresh_copy(ns, program, *site));
    ASSERT_NE(next_reply(*site).find(R"("type":"hello")"), std::string::npos);
    // A fresh copy asks the person at the computer before it lets a viewer in: nobody is there to answer.
    ASSERT_NO_FATAL_FAILURE(let_viewers_in(ns, program, *site));

    // Two viewers at a time, each engaged, given an offer and a candidate, and released again: the release
    // stops a session that is still taking its signalling.
    for (int round = 1; round <= 20; ++round) {
        const std::vector<std::string> viewers = {"a" + std::to_string(round), "b" + std::to_string(round)};
        for (const auto& viewer : viewers) {
            site->send_to_agent(AgentFrame::text(viewer_text("engage", viewer)));
            ASSERT_EQ(next_reply(*site), viewer_text("armed", viewer))
                << "round " << round << ": " << fate(program) << "\n"
                << program.log();
            site->send_to_agent(AgentFrame::text(offer_text(viewer)));
            site->send_to_agent(AgentFrame::text(candidate_text(viewer)));
        }
        for (const auto& viewer : viewers) site->send_to_agent(AgentFrame::text(viewer_text("release", viewer)));
    }

    // Still there and still answering once every viewer has gone.
    site->send_to_agent(AgentFrame::text(R"({"type":"ping"})"));
    EXPECT_EQ(next_reply(*site), R"({"type":"pong"})") << program.log();
    // The sessions are real: viewers were answered through the website.
    EXPECT_GT(answers_seen, 0);
    EXPECT_TRUE(program.running()) << fate(program);
    const std::string log = program.log();
    EXPECT_EQ(log.find("Quillrest session: "), std::string::npos) << "a released viewer's session ends quietly\n"
                                                                   << log;
}

}  // namespace
}  // namespace quill::app::test
