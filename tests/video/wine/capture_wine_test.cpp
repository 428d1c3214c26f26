// The real Windows capture under Wine on a virtual display: desktop duplication is not implemented there, so the
// picture loop must say so, copy the screen instead and hand off frames that OpenH264 (a DLL built from its own
// source) encoded; and a window stream of a real window sends that window's pictures.

#include "../picture_records.hpp"

#include "base/hash.hpp"
#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "platform/ui_windows.hpp"
#include "video/annex_b.hpp"
#include "video/openh264_library.hpp"
#include "video/picture_loop.hpp"
#include "video/video_switches.hpp"
#include "video/window_stream.hpp"
#include "support/captured_lines.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace quill::video {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path test_dll() { return fs::path("Z:" QUILL_OPENH264_TEST_DLL); }

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// OpenH264 from the test DLL, placed where a test copy keeps it, once for the binary: once loaded, the library is
// pinned and its file stays in use until the process ends.
class WineCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const fs::path folder = platform::temp_folder() / "quill-capture-wine";
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        fs::create_directories(folder / "Quillrest");
        platform::set_env_var("QUILLREST_TEST_PORT", std::string("1"));
        platform::set_env_var("QUILLREST_CONFIG_DIR", platform::path_to_utf8(folder));
        fs::copy_file(test_dll(), folder / "Quillrest" / "openh264-2.6.0-win64.dll",
                      fs::copy_options::overwrite_existing);
        forget_openh264_path();
        set_openh264_file_rule({"openh264-2.6.0-win64.dll", "MZ", base::sha256_hex(read_bytes(test_dll()))});
        SOFTWARE_VIDEO.store(false);
    }
};

TEST_F(WineCapture, DuplicationFailsSoTheScreenIsCopiedAndEncodedFramesGoOut) {
    quill::test::CapturedLines captured;
    PictureThreadRecords records = testing_loop::fresh_records();
    PictureLoopState loop = start_picture_loop(records, true, base::async::steady_clock());
    std::optional<EncodedFrame> frame;
    for (int pass = 0; pass < 200 && !frame; ++pass) {  // the bound of a failure
        ASSERT_TRUE(picture_loop_pass(loop));
        frame = records.slot->take();
    }
    const std::string err = captured.err();
    ASSERT_TRUE(frame) << err;
    EXPECT_TRUE(has_idr_unit(frame->bytes));
    EXPECT_TRUE(loop.copy_mode);
    EXPECT_NE(err.find("Quill screen Screen 1 of 1 \u00B7 DISPLAY1: DuplicateOutput: "), std::string::npos) << err;
    EXPECT_NE(err.find("Quillrest: copying Screen 1 of 1 \u00B7 DISPLAY1 with the desktop picture"),
              std::string::npos);
    EXPECT_EQ(records.capture_area->read(), (state::AreaRect{0, 0, 1280, 800}));
    auto first = capture_first_screen();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->width, 1280u);
}

TEST_F(WineCapture, AWindowStreamSendsTheWindowsOwnPicture) {
    platform::BannerLook look{"QuillCaptureTestWindow", "Capture test", "", 200, 150, 400, 240, 0x00FF00, 0x000000};
    std::promise<platform::WindowId> made;
    std::thread ui([&] {
        auto shown = platform::run_banner_window(look, [&](platform::WindowId id) { made.set_value(id); });
        if (!shown) made.set_value(0);
    });
    auto made_future = made.get_future();
    ASSERT_EQ(made_future.wait_for(60s), std::future_status::ready);
    const platform::WindowId window = made_future.get();
    ASSERT_NE(window, 0u);

    auto area = state::new_input_area();
    std::optional<ScreenPicture> picture;
    for (int i = 0; i < 100 && !picture; ++i) {  // until the window is shown; the bound of a failure
        picture = grab_window_picture(window, true, *area);
        if (!picture) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(picture);
    EXPECT_EQ(area->read().width, static_cast<std::int32_t>(picture->width));
    std::size_t green = 0;
    for (std::size_t p = 0; p + 3 < picture->pixels.size(); p += 4) {
        if (picture->pixels[p] == 0 && picture->pixels[p + 1] == 0xFF && picture->pixels[p + 2] == 0) ++green;
    }
    EXPECT_GT(green * 4, picture->pixels.size() / 4);  // most of it is the window's colour

    set_program_window_check([window](platform::WindowId id) { return id == window; });
    auto stream = std::make_shared<WindowStream>();
    stream->stop = std::make_shared<std::atomic<bool>>(false);
    stream->picture_settings = new_picture_settings();
    stream->capture_area = area;
    stream->force_key_frame = std::make_shared<std::atomic<bool>>(false);
    stream->slot = std::make_shared<FrameSlot>();
    stream->wake = std::make_shared<WakeHandle>();
    stream->window = window;
    auto loop = start_window_loop(stream, base::async::steady_clock());
    ASSERT_TRUE(loop);
    std::optional<EncodedFrame> frame;
    for (int pass = 0; pass < 100 && !frame; ++pass) {
        ASSERT_TRUE(window_loop_pass(*loop));
        frame = stream->slot->take();
    }
    ASSERT_TRUE(frame);
    EXPECT_TRUE(has_idr_unit(frame->bytes));

    set_program_window_check({});
    platform::close_window(window);
    ui.join();
    EXPECT_FALSE(window_loop_pass(*loop));  // the window is gone: the stream ends
}

}  // namespace
}  // namespace quill::video
