// The door's view routes over loopback HTTP on the simulated desktop: health, monitors and program windows, the
// screenshot decoded with its pointer arrow and an agent's cursor, its failures, and the capture helper's routes.

#include "door_fixture.hpp"

#include "support/captured_lines.hpp"
#include "platform/sessions.hpp"
#include "platform/sim/capture_world.hpp"
#include "platform/sim/picture_world.hpp"
#include "platform/sim/world.hpp"
#include "video/agent_cursors.hpp"
#include "video/session_helper.hpp"

#include <future>
#include <optional>

#include "../actions/decoded_jpeg.hpp"

#include <nlohmann/json.hpp>

namespace quill::door::test {
namespace {

namespace sim = platform::sim;
using nlohmann::json;

// The cursors drawn into pictures come from the registry of the door under test.
std::atomic<AgentRegistry*> CURSOR_SOURCE{nullptr};

class ViewDoor : public ServedDoor {
protected:
    void SetUp() override {
        sim::reset_world();
        sim::reset_capture_world();
        sim::reset_picture_world();
        ServedDoor::SetUp();
        CURSOR_SOURCE = registry_.get();
        video::AGENT_CURSOR_OVERLAYS.set([] {
            std::vector<video::AgentCursorOverlay> out;
            if (auto* registry = CURSOR_SOURCE.load())
                for (const auto& o : registry->agent_cursor_overlays()) out.push_back({o.x, o.y, o.pixel});
            return out;
        });
        captured_.emplace();
    }
    void TearDown() override {
        captured_.reset();
        CURSOR_SOURCE = nullptr;
        ServedDoor::TearDown();
        sim::reset_picture_world();
        sim::reset_capture_world();
    }
    std::vector<std::string> errors() const { return captured_->err_lines(); }

    std::optional<quill::test::CapturedLines> captured_;  // the lines written while a test runs
};

TEST_F(ViewDoor, HealthMonitorsAndWindowsAnswerTheirLists) {
    EXPECT_EQ(send("GET", "/health")->body, R"({"ok":true})");
    sim::world()->screens = sim::two_screen_world();
    auto monitors = send("GET", "/monitors");
    ASSERT_TRUE(monitors);
    EXPECT_EQ(monitors->status, 200u);
    const auto m = json::parse(monitors->body);
    ASSERT_EQ(m["monitors"].size(), 2u);
    EXPECT_EQ(monitors->body.substr(0, 24), R"({"monitors":[{"height":1)");
    EXPECT_EQ(m["monitors"][1]["index"], 1);
    EXPECT_EQ(m["monitors"][1]["left"], 1920);
    EXPECT_EQ(m["monitors"][1]["width"], 1280);

    EXPECT_EQ(send("GET", "/windows")->body, R"({"ok":true,"windows":[]})");
    sim::SimWindow w;
    w.title = u" Notes \u00e9";
    const auto id = sim::add_sim_window(w);
    sim::SimWindow mine;
    mine.title = u"Quillrest";
    mine.process = sim::SIM_OWN_PROCESS;
    sim::add_sim_window(mine);
    EXPECT_EQ(send("GET", "/windows")->body,
              R"({"ok":true,"windows":[{"id":)" + std::to_string(id) + R"(,"title":"Notes é"}]})");
}

TEST_F(ViewDoor, TheScreenshotShowsThePointerArrowAndTheAgentsCursors) {
    {
        auto world = sim::world();
        world->screens = sim::ScreenWorld{};
        sim::add_sim_screen(world->screens, u"\\\\.\\DISPLAY1", 0, 0, 1280, 720);
        world->screens.still = true;
    }
    sim::move_sim_cursor(400, 300);
    const auto agent = join("painter");
    ASSERT_EQ(post("/cursors", "{" + creds(agent) + R"(,"id":"c1","x":0.5,"y":0.5})")->status, 200u);
    const auto overlays = registry_->agent_cursor_overlays();
    ASSERT_EQ(overlays.size(), 1u);
    const std::uint32_t colour = overlays[0].pixel;

    const auto shot = send("GET", "/screenshot");
    ASSERT_TRUE(shot);
    ASSERT_EQ(shot->status, 200u) << shot->body;
    EXPECT_EQ(shot->header("content-type"), "image/jpeg");
    EXPECT_EQ(shot->header("cache-control"), "no-store");
    EXPECT_EQ(shot->header("x-content-type-options"), "nosniff");
    auto picture = quill::test::decode_jpeg(std::span(reinterpret_cast<const std::uint8_t*>(shot->body.data()), shot->body.size()));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 1280);
    EXPECT_EQ(picture->height, 720);
    // Inside the arrow (row 10 from its tip at 400, 300) the picture is white.
    for (const int x : {402, 403}) {
        const auto px = picture->at(x, 310);
        EXPECT_GT(px[0], 215);
        EXPECT_GT(px[1], 215);
        EXPECT_GT(px[2], 215);
    }
    // Inside the agent's cursor at the middle of the screen: the agent's colour (the desktop there is far from it,
    // the tolerance is the JPEG's colour bleed from the black outline).
    for (const int x : {642, 643}) {
        const auto px = picture->at(x, 370);
        EXPECT_NEAR(px[0], static_cast<int>(colour & 0xFF), 64) << x;
        EXPECT_NEAR(px[1], static_cast<int>((colour >> 8) & 0xFF), 64) << x;
        EXPECT_NEAR(px[2], static_cast<int>((colour >> 16) & 0xFF), 64) << x;
    }
    // With the pointer elsewhere, the same place shows the desktop again.
    sim::move_sim_cursor(1000, 100);
    const auto moved = send("GET", "/screenshot");
    auto again = quill::test::decode_jpeg(std::span(reinterpret_cast<const std::uint8_t*>(moved->body.data()), moved->body.size()));
    ASSERT_TRUE(again);
    EXPECT_LT(again->at(403, 310)[1], 150);
}

TEST_F(ViewDoor, AScreenshotThatCannotBeMadeIsUnavailableAndOnlyACaptureErrorIsPrinted) {
    sim::with_picture_world([](sim::PictureWorld& w) { w.jpeg.extra_bytes = 2'097'152; });
    auto big = send("GET", "/screenshot");
    EXPECT_EQ(big->status, 503u);
    EXPECT_EQ(big->body, R"({"error":"The screen is not available.","ok":false})");
    sim::with_picture_world([](sim::PictureWorld& w) { w.jpeg.extra_bytes = 0; });
    EXPECT_TRUE(errors().empty()) << "a JPEG outside its limits prints nothing";

    sim::capture_world()->copy_fails = true;
    auto failed = send("GET", "/screenshot");
    EXPECT_EQ(failed->status, 503u);
    EXPECT_EQ(errors(), (std::vector<std::string>{"Quillrest screenshot: the screen did not answer"}));
}

TEST_F(ViewDoor, DesktopsReportTheEditionRefuseAHelperItCannotHostAndLimitTheirRate) {
    auto info = send("GET", "/desktops");
    ASSERT_EQ(info->status, 200u);
    const auto report = json::parse(info->body);
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["supported"], false);
    const std::string detail = report["detail"];

    auto start = post("/desktops", R"({"session":2})");
    EXPECT_EQ(start->status, 409u);
    const auto refused = json::parse(start->body);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["detail"], detail);
    EXPECT_EQ(refused["error"], detail);
    EXPECT_EQ(post("/desktops", R"({"session":-1})")->status, 422u) << "a bad body is the body reader's answer";

    auto none = send("GET", "/desktops/frame");
    EXPECT_EQ(none->status, 404u);
    EXPECT_EQ(none->body, R"({"error":"No session frame has arrived.","ok":false})");
    int slowed = 0;
    for (int i = 0; i < 8; ++i) slowed += send("GET", "/desktops/frame")->status == 429u ? 1 : 0;
    EXPECT_EQ(slowed, 1) << "eight a second, the ninth slowed down";
    EXPECT_EQ(send("GET", "/desktops/frame")->body, R"({"error":"Slow down and try that again.","ok":false})");
}

// A capture helper's frames, sent over a session pipe as a helper sends them, come back as they are; the newest
// one is served again until a newer one arrives.
TEST_F(ViewDoor, TheFrameRouteServesTheHelpersNewestFrame) {
    video::stop_session_helper();
    const std::uint64_t generation = video::HELPER_GENERATION.load();
    const std::string name = "\\\\.\\pipe\\quillrest-session-5-00112233445566aa";
    auto descriptor = platform::security_descriptor_from_text("D:P(A;;GA;;;SY)");
    ASSERT_TRUE(descriptor);
    auto pipe = platform::create_session_pipe(name, *descriptor);
    ASSERT_TRUE(pipe);
    std::promise<bool> connected;
    auto came = connected.get_future();
    std::thread reader(
        [&connected, generation](platform::SessionPipe p) {
            video::session_pipe_reader([&connected](bool c) { connected.set_value(c); }, std::move(p), generation);
        },
        std::move(*pipe));
    auto writer = platform::open_session_pipe(name);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(came.get());

    const auto frame_after = [&](const std::vector<std::uint8_t>& frame) -> std::optional<Answer> {
        EXPECT_TRUE(video::write_session_frame(*writer, frame));
        for (int i = 0; i < 400; ++i) {
            if (video::latest_session_frame() == frame) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        clock_.advance(std::chrono::seconds(2));  // a fresh second for the route's rate key
        return send("GET", "/desktops/frame");
    };
    const std::vector<std::uint8_t> first{0, 0, 0, 1, 0x65, 0x88, 0x00, 0xFF};
    auto one = frame_after(first);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->status, 200u);
    EXPECT_EQ(one->header("content-type"), "application/octet-stream");
    EXPECT_EQ(one->header("x-content-type-options"), "nosniff");
    EXPECT_EQ(one->body, std::string(first.begin(), first.end()));
    EXPECT_EQ(send("GET", "/desktops/frame")->body, one->body) << "the frame stays stored";
    const std::vector<std::uint8_t> second(70000, 0x41);
    EXPECT_EQ(frame_after(second)->body, std::string(second.begin(), second.end()));

    writer->reset();
    reader.join();
    video::stop_session_helper();
    EXPECT_EQ(send("GET", "/desktops/frame")->status, 404u);
}

}  // namespace
}  // namespace quill::door::test
