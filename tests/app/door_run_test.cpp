// The program door as the real program: a test copy turns programs on through its page, the door opens and prints
// its address, and an agent joins there with the saved token, draws a cursor, asks for a click, takes a screenshot
// and leaves. Turning
// programs off closes the door.

#include "program_run.hpp"

#include "support/fake_website.hpp"

#include "platform/folders.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <regex>

namespace quill::app::test {
namespace {

namespace fs = std::filesystem;

struct DoorAnswer {
    unsigned status = 0;
    std::string body;
};

DoorAnswer door_post(std::uint16_t port, const std::string& token, const std::string& path, const std::string& json) {
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + token +
                                "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(json.size()) + "\r\n\r\n" + json;
    const auto raw = http_exchange(port, request);
    if (!raw || raw->size() < 12) return {};
    const auto body = raw->find("\r\n\r\n");
    return {static_cast<unsigned>(std::stoul(raw->substr(9, 3))), body == std::string::npos ? "" : raw->substr(body + 4)};
}

TEST(DoorRun, AnAgentJoinsAtTheDoorTheProgramOpensFromItsPage) {
    quill::test::FakeWebsite site;
    site.answer("POST", "/api/agent/enroll",
                quill::test::HttpAnswer::json(200, R"({"token":"T-door","computerId":"C-door"})"));
    const std::uint16_t port = free_port();
    const fs::path config = scratch("door-config");
    fs::remove_all(config);
    ProgramRun program(scratch("door-program"),
                       {"QUILLREST_TEST_PORT=" + std::to_string(port), "QUILLREST_CONFIG_DIR=" + config.string(),
                        "QUILL_PUBLIC_SITE=" + site.site()});
    ASSERT_TRUE(program.wait_for_log("Quillrest is running.")) << program.log();
    EXPECT_EQ(program.log().find("Programs on this computer"), std::string::npos) << "off at start: no door line";

    auto page = http_exchange(port, get_request(port, "/"));
    ASSERT_TRUE(page.has_value());
    const std::string key = page_key(*page);
    ASSERT_TRUE(http_exchange(port, post_request(port, "/enroll", "k=" + key + "&email=ann%40example.com&password=0123456789ab")));
    ASSERT_TRUE(http_exchange(port, post_request(port, "/local", "k=" + key + "&updates=on&agent=on")));
    ASSERT_TRUE(program.wait_for_log("Programs on this computer can connect at http://127.0.0.1:")) << program.log();
    std::smatch found;
    const std::string log = program.log();
    ASSERT_TRUE(std::regex_search(log, found, std::regex("connect at http://127\\.0\\.0\\.1:(\\d+)\n")));
    const auto door = static_cast<std::uint16_t>(std::stoul(found[1]));

    // The page shows the door's address (through the port the main run handed it) and, when asked, its token.
    const auto shown = http_exchange(port, post_request(port, "/show-agent", "k=" + key));
    ASSERT_TRUE(shown.has_value());
    EXPECT_NE(shown->find("http://127.0.0.1:" + std::to_string(door)), std::string::npos) << *shown;
    std::smatch token_found;
    ASSERT_TRUE(std::regex_search(*shown, token_found, std::regex("<textarea[^>]*>([0-9a-f]{64})</textarea>"))) << *shown;
    const std::string token = token_found[1];

    EXPECT_EQ(door_post(door, "wrong", "/agents", "{}").status, 401u);
    const auto joined = door_post(door, token, "/agents", R"({"label":"runner"})");
    ASSERT_EQ(joined.status, 200u) << joined.body;
    const auto agent = nlohmann::json::parse(joined.body);
    const std::string creds = R"("agent":")" + agent["agent"].get<std::string>() + R"(","secret":")" +
                              agent["secret"].get<std::string>() + "\"";
    EXPECT_EQ(door_post(door, token, "/cursors", "{" + creds + R"(,"id":"c","x":0.5,"y":0.5})").status, 200u);
    // A test copy runs no user-input watch, so agents' input stays off; the answer says so.
    const auto click = door_post(door, token, "/click", "{" + creds + R"(,"x":0.5,"y":0.5})");
    EXPECT_EQ(click.status, 503u);
    EXPECT_EQ(click.body,
              R"({"error":"The user-input watch is not running. Agent mouse and keyboard stay off.","ok":false})");
    // The lock and element routes of the real program: nobody holds the lock, a take or an element action is
    // refused the same way, and a release of a lock not held says so.
    const std::string get_lock = "GET /input-lock HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(door) +
                                 "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
    const auto status = http_exchange(door, get_lock);
    ASSERT_TRUE(status);
    EXPECT_NE(status->find(R"({"hold":null,"ok":true,"queue":0})"), std::string::npos) << *status;
    for (const std::string path : {"/input-lock", "/ui/invoke", "/ui/set"}) {
        const auto refused = door_post(door, token, path, "{" + creds + R"(,"id":"e1","text":"x"})");
        EXPECT_EQ(refused.status, 503u) << path;
        EXPECT_EQ(refused.body, click.body) << path;
    }
    EXPECT_EQ(door_post(door, token, "/input-lock/release", "{" + creds + "}").body,
              R"({"error":"That agent does not hold the input lock.","ok":false})");
    // The view routes of the real program: its screenshot is a JPEG of the simulated screen, its own windows are
    // not program windows.
    const auto get = [&](const std::string& path) {
        return http_exchange(door, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(door) +
                                       "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n");
    };
    const auto shot = get("/screenshot");
    ASSERT_TRUE(shot);
    EXPECT_NE(shot->find("image/jpeg"), std::string::npos) << shot->substr(0, 300);
    const auto jpeg_at = shot->find("\r\n\r\n");
    ASSERT_NE(jpeg_at, std::string::npos);
    EXPECT_EQ(shot->substr(jpeg_at + 4, 2), "\xFF\xD8");
    const auto windows = get("/windows");
    ASSERT_TRUE(windows);
    EXPECT_NE(windows->find(R"({"ok":true,"windows":[)"), std::string::npos) << *windows;
    EXPECT_EQ(door_post(door, token, "/agents/leave", "{" + creds + "}").status, 200u);

    ASSERT_TRUE(http_exchange(port, post_request(port, "/local", "k=" + key + "&updates=on")));
    ASSERT_TRUE(program.wait_for_log("Programs on this computer are off.")) << program.log();
    EXPECT_FALSE(http_exchange(door, "GET /health HTTP/1.1\r\n\r\n").has_value());
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace quill::app::test
