// Second pictures and focus on the simulated desktop: requests racing for one slot leave no stream behind, the
// focus follows the running streams and brings the window forward once, a minimised window is restored, and
// input maps onto the focused picture's area.

#include "peer/stream_control.hpp"

#include "platform/sim/capture_world.hpp"
#include "platform/sim/encoder_world.hpp"
#include "platform/sim/world.hpp"
#include "platform/window_state.hpp"
#include "video/window_stream.hpp"
#include "video/loop_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

namespace quill::peer {
namespace {

using R = SurfaceRequest;

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

class StreamControlTest : public video::testing_loop::LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        platform::sim::world()->screens = video::testing_loop::small_screens(2);
        video::set_program_window_check([this](platform::WindowId id) { return program_windows.count(id) != 0; });
        control->focus_window = [this](std::int64_t id) { focused_windows.push_back(id); };
    }
    void TearDown() override {
        stop_all_streams(*control);
        video::set_program_window_check({});
        LoopTest::TearDown();
    }
    std::shared_ptr<StreamControl> control = new_stream_control();
    std::set<platform::WindowId> program_windows;
    std::vector<std::int64_t> focused_windows;
};

TEST_F(StreamControlTest, RequestsRacingForOneSlotLeaveNoStreamRunning) {
    const std::size_t before = thread_count();
    std::vector<std::thread> viewers;
    for (int v = 0; v < 4; ++v) {
        viewers.emplace_back([this, v] {
            for (int i = 0; i < 5; ++i) {
                EXPECT_TRUE(apply_surface_request(*control, R{R::Kind::monitor, 1, static_cast<std::uint64_t>((v + i) % 2), 0}));
            }
        });
    }
    for (auto& t : viewers) t.join();
    {
        std::lock_guard guard(control->lock);
        EXPECT_TRUE(control->streams[1].stop);
    }
    stop_all_streams(*control);
    EXPECT_EQ(thread_count(), before);
    // Closing: a late request starts nothing.
    EXPECT_TRUE(apply_surface_request(*control, R{R::Kind::monitor, 1, 0, 0}));
    EXPECT_EQ(thread_count(), before);
}

TEST_F(StreamControlTest, FocusFollowsTheStreamsAndInputMapsOntoTheFocusedPicture) {
    // No window stream: the focus stays on the main picture.
    ASSERT_TRUE(apply_surface_request(*control, R{R::Kind::focus, 2, 0, 0}));
    EXPECT_EQ(control->focused.load(), 0);
    // Not a program window: nothing changes.
    ASSERT_TRUE(apply_surface_request(*control, R{R::Kind::window, 1, 0, 5}));
    EXPECT_TRUE(focused_windows.empty());

    platform::sim::SimWindow window;
    window.minimised = true;
    const auto id = platform::sim::add_sim_window(window);
    program_windows.insert(id);
    ASSERT_TRUE(apply_surface_request(*control, R{R::Kind::window, 1, 0, static_cast<std::int64_t>(id)}));
    EXPECT_FALSE(platform::window_minimised(id));
    EXPECT_EQ(focused_windows, std::vector<std::int64_t>{static_cast<std::int64_t>(id)});
    ASSERT_TRUE(apply_surface_request(*control, R{R::Kind::focus, 2, 0, 0}));
    ASSERT_TRUE(apply_surface_request(*control, R{R::Kind::focus, 2, 0, 0}));
    EXPECT_EQ(control->focused.load(), 2);
    EXPECT_EQ(focused_windows.size(), 2u);  // brought forward once for the focus, not again

    state::set_input_area(*control->streams[2].area, {10, 20, 300, 200});
    state::set_input_area(*control->streams[1].area, {1920, 0, 1280, 1024});
    use_focused_geometry(*control);
    EXPECT_EQ(control->input_area->read(), (state::AreaRect{10, 20, 300, 200}));

    ASSERT_TRUE(apply_surface_request(*control, R{R::Kind::off, 2, 0, 0}));
    EXPECT_EQ(control->focused.load(), 0);
    use_focused_geometry(*control);
    EXPECT_EQ(control->input_area->read(), control->main_area->read());

    ASSERT_TRUE(apply_surface_request(*control, R{R::Kind::monitor, 1, 1, 0}));
    ASSERT_TRUE(apply_surface_request(*control, R{R::Kind::focus, 1, 0, 0}));
    EXPECT_EQ(control->focused.load(), 1);
    state::set_input_area(*control->streams[1].area, {1920, 0, 1280, 1024});
    use_focused_geometry(*control);
    EXPECT_EQ(control->input_area->read(), (state::AreaRect{1920, 0, 1280, 1024}));
    ASSERT_TRUE(apply_surface_request(*control, R{R::Kind::off, 1, 0, 0}));
    EXPECT_EQ(control->focused.load(), 0);
}

}  // namespace
}  // namespace quill::peer
