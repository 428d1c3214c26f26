// The website's desktop actions through the real program: a normal copy signed in through its page inside a
// network namespace of the test's own, the fake website sending action requests on the open link while the copy's
// runtime runs each request as a task of its own.

#include "program_run.hpp"

#include "support/capability.hpp"
#include "support/eventually.hpp"
#include "support/fake_website.hpp"
#include "support/netns.hpp"

#include "platform/folders.hpp"
#include "base/base64.hpp"

#include "../actions/decoded_jpeg.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>

namespace quill::app::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quill::test::AgentFrame;
using quill::test::FakeWebsite;

// The next reply to a desktop action: a text of "type":"quill" (the link's own pings are passed over).
std::optional<json> next_action_reply(FakeWebsite& site) {
    for (;;) {
        auto text = site.next_agent_text(30s);
        if (!text) return std::nullopt;
        auto parsed = json::parse(*text, nullptr, false);
        if (parsed.is_object() && parsed.value("type", "") == "quill") return parsed;
    }
}

TEST(ActionsRun, TheWebsitesDesktopActionsRunInTheRealProgram) {
    std::string why;
    QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why), why);
    quill::test::NetNamespace ns;
    auto site = ns.run([] { return std::make_unique<FakeWebsite>(); });
    site->answer("POST", "/api/agent/enroll",
                 quill::test::HttpAnswer::json(200, R"({"token":"T-actions","computerId":"C-actions"})"));
    ProgramRun program(platform::temp_folder() / "actions-run-program",
                       {"QUILL_PUBLIC_SITE=" + site->site(),
                        "XDG_DATA_HOME=" + (platform::temp_folder() / "actions-run-data").string()},
                       ns.prefix());
    ASSERT_TRUE(program.wait_for_log("Sign this computer in at http://127.0.0.1:18740\n")) << program.log();
    const auto sign_in_failed = sign_in_through_page(ns, 18740);
    ASSERT_FALSE(sign_in_failed) << *sign_in_failed;
    ASSERT_TRUE(site->wait_for_agent(30s)) << program.log();
    const auto send = [&](const json& request) { site->send_to_agent(AgentFrame::text(request.dump())); };
    const std::string off_line = "Quillrest: the website asked for control, and it is off.\n";

    // Website control starts off: refused with its word and the log line; status answers whatever the switches.
    send({{"type", "click"}, {"id", "c0"}});
    EXPECT_EQ(next_action_reply(*site), json({{"error", "off"}, {"id", "c0"}, {"ok", false}, {"type", "quill"}}))
        << program.log();
    send({{"type", "status"}, {"id", "s0"}});
    const auto status = next_action_reply(*site);
    ASSERT_TRUE(status) << program.log();
    EXPECT_EQ((*status)["sharing"], true);
    EXPECT_EQ((*status)["accounts"], json::array({"ann@example.com"}));

    const auto on_failed = submit_page_form(ns, 18740, "/local", "updates=on&relay=on&api=on");
    ASSERT_FALSE(on_failed) << *on_failed;
    ASSERT_TRUE(program.wait_for_log("Website control is on.")) << program.log();

    // The clipboard of the simulated desktop, written and read back in characters.
    send({{"type", "clip"}, {"id", "w"}, {"text", "h\xC3\xA9llo \xF0\x9F\x98\x80"}});
    EXPECT_EQ(next_action_reply(*site), json({{"id", "w"}, {"n", 7}, {"ok", true}, {"type", "quill"}}));
    send({{"type", "clip"}, {"id", "r"}});
    EXPECT_EQ(next_action_reply(*site), json({{"cut", 0},
                                              {"id", "r"},
                                              {"n", 7},
                                              {"ok", true},
                                              {"text", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
                                              {"type", "quill"}}));

    // Eight waits for a window that never comes fill the eight places: a ninth request is busy at once, and each
    // wait then times out on its own.
    const std::string timed_out = "Timed out after 3 seconds. The condition was not met. Raise t up to 30, or check "
                                  "GET /windows, GET /ui, or GET /ocr.";
    for (int i = 0; i < 8; ++i) send({{"type", "wait"}, {"id", "w" + std::to_string(i)}, {"win", "Never"}, {"t", "3"}});
    send({{"type", "status"}, {"id", "ninth"}});
    EXPECT_EQ(next_action_reply(*site),
              json({{"err", "busy"}, {"error", "busy"}, {"id", "ninth"}, {"ok", false}, {"type", "quill"}}));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(next_action_reply(*site).value_or(json::object())["err"], timed_out) << program.log();

    // Two waits and a click: the click answers while both waits still run.
    send({{"type", "wait"}, {"id", "wa"}, {"win", "Never"}, {"t", "3"}});
    send({{"type", "wait"}, {"id", "wb"}, {"el", "Never"}, {"t", "3"}});
    send({{"type", "click"}, {"id", "c1"}, {"x", 0.5}, {"y", 0.5}});
    std::vector<std::string> order;
    std::map<std::string, json> replies;
    for (int i = 0; i < 3; ++i) {
        auto reply = next_action_reply(*site);
        ASSERT_TRUE(reply) << program.log();
        order.push_back((*reply)["id"]);
        replies[(*reply)["id"]] = *reply;
    }
    EXPECT_EQ(order[0], "c1");
    // A normal copy watches the person's input, so the click passes the input lock and lands.
    EXPECT_EQ(replies["c1"]["ok"], true) << replies["c1"].dump();
    EXPECT_EQ(replies["wa"]["err"], timed_out);
    EXPECT_EQ(replies["wb"]["err"], timed_out);

    // A batch whose steps pass runs them, then its snapshot: a JPEG of the simulated screen at the asked width.
    send({{"type", "batch"}, {"id", "b"}, {"a", {{{"op", "wait"}, {"ms", 10}}}}, {"snap", {{"w", 480}}}});
    const auto batch = next_action_reply(*site);
    ASSERT_TRUE(batch) << program.log();
    ASSERT_EQ((*batch)["ok"], true) << batch->dump();
    EXPECT_EQ((*batch)["n"], 1);
    const auto jpeg = quill::base::base64_decode((*batch)["image"].get<std::string>());
    ASSERT_TRUE(jpeg);
    const auto picture = quill::test::decode_jpeg(*jpeg);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 480);
    EXPECT_EQ((*batch)["iw"], 480);
    send({{"type", "batch"}, {"id", "b2"}, {"a", json::array()}});
    EXPECT_EQ(next_action_reply(*site).value_or(json::object())["err"], "a is empty. Add at least one action.");

    // Sharing off refuses every word but status, with the log line again.
    const auto sharing_failed = submit_page_form(ns, 18740, "/sharing", "");
    ASSERT_FALSE(sharing_failed) << *sharing_failed;
    // The switch ends the link; the program links again with sharing off.
    ASSERT_TRUE(site->wait_for_agents(2, 30s)) << program.log();
    send({{"type", "status"}, {"id", "s1"}});
    EXPECT_EQ(next_action_reply(*site).value_or(json::object())["sharing"], false);
    send({{"type", "help"}, {"id", "h"}});
    EXPECT_EQ(next_action_reply(*site), json({{"error", "sharing"}, {"id", "h"}, {"ok", false}, {"type", "quill"}}));

    // The refusal's log line may reach the log just after its reply reached the website.
    EXPECT_TRUE(quill::test::eventually([&] { return count_of(program.log(), off_line) == 2u; }, 10s))
        << program.log();
    const std::string log = program.log();
    EXPECT_EQ(count_of(log, "Quillrest: wait\n"), 11u) << log;
    EXPECT_NE(log.find("Quillrest: click at 0.500, 0.500 left\n"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "Quillrest: clip\n"), 2u) << log;
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace quill::app::test
