// Software video as the real program: a signed-in test copy turns it on through its page, and a copy started
// again turns it on at start from the saved switch, right after its status lines. A valid-looking library is in
// the data folder, so no download starts and nothing leaves the machine.

#include "program_run.hpp"

#include "support/fake_website.hpp"

#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace quill::app::test {
namespace {

namespace fs = std::filesystem;

TEST(SoftwareVideoRun, ThePageSwitchesItAndTheNextStartTurnsItOnFromTheSavedSwitch) {
    quill::test::FakeWebsite site;
    site.answer("POST", "/api/agent/enroll",
                quill::test::HttpAnswer::json(200, R"({"token":"T-soft","computerId":"C-soft"})"));
    const std::uint16_t port = free_port();
    const fs::path config = scratch("soft-config");
    fs::remove_all(config);
    fs::create_directories(config / "Quillrest");
    std::ofstream(config / "Quillrest" / "openh264-2.6.0-win64.dll", std::ios::binary) << "MZ" << std::string(200, 'x');
    ProgramRun program(scratch("soft-program"),
                       {"QUILLREST_TEST_PORT=" + std::to_string(port), "QUILLREST_CONFIG_DIR=" + config.string(),
                        "QUILL_PUBLIC_SITE=" + site.site()});
    const std::string running = "Quillrest is running. Open it from the tray icon, or at http://127.0.0.1:" +
                                std::to_string(port) + ".\n";
    ASSERT_TRUE(program.wait_for_log(running)) << program.log();
    EXPECT_EQ(program.log().find("H.264 encoder: OpenH264"), std::string::npos) << "off until switched on";

    auto page = http_exchange(port, get_request(port, "/"));
    ASSERT_TRUE(page.has_value());
    const std::string key = page_key(*page);
    ASSERT_EQ(key.size(), 64u);
    ASSERT_TRUE(http_exchange(port, post_request(port, "/enroll", "k=" + key + "&email=ann%40example.com&password=0123456789ab")));
    ASSERT_TRUE(http_exchange(port, post_request(port, "/local", "k=" + key + "&updates=on&soft=on")));
    ASSERT_TRUE(program.wait_for_log("Software video is on.\n")) << program.log();
    ASSERT_TRUE(program.wait_for_log("H.264 encoder: OpenH264 (software video is on)\n")) << program.log();

    const std::size_t first_log = program.log().size();
    program.restart();
    // The second start is up when its own running line is in the log after the first run's.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string second;
    while (std::chrono::steady_clock::now() < end) {
        const std::string log = program.log();
        second = log.size() > first_log ? log.substr(first_log) : std::string();
        if (second.find(running) != std::string::npos || !program.running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::size_t status = second.find("A router port will not be opened.\n");
    const std::size_t switched = second.find("H.264 encoder: OpenH264 (software video is on)\n");
    const std::size_t up = second.find(running);
    ASSERT_NE(status, std::string::npos) << second;
    ASSERT_NE(switched, std::string::npos) << second;
    EXPECT_LT(status, switched);
    EXPECT_LT(switched, up);
    EXPECT_EQ(second.find("could not be downloaded"), std::string::npos) << second;
    EXPECT_TRUE(fs::exists(config / "Quillrest" / "openh264-2.6.0-win64.dll")) << "a start does not check the digest";
}

}  // namespace
}  // namespace quill::app::test
