// Pictures, text recognition and window control on the real Windows calls, under Wine on a virtual display: WIC
// encodes for real and the test decodes the result; Wine registers no OCR engine, so every reading says so; a
// Notepad of its own is listed, moved, minimised and restored, while this process's own window is never a target.

#include "actions/jpeg_picture.hpp"
#include "actions/program_windows.hpp"
#include "actions/screen_text.hpp"
#include "actions/window_control.hpp"
#include "base/text.hpp"
#include "shell/banner.hpp"

#include "support/eventually.hpp"

#include <windows.h>
#include <wincodec.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <thread>

namespace quill::actions {
namespace {

using namespace std::chrono_literals;

using quill::test::eventually;

std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().message(); }

// The JPEG decoded by WIC into 32-bit BGRA rows.
struct Decoded {
    UINT width = 0;
    UINT height = 0;
    std::vector<std::uint8_t> bgra;
};

std::optional<Decoded> decode(const std::vector<std::uint8_t>& jpeg) {
    (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // a thread already in an apartment keeps it
    IWICImagingFactory* factory = nullptr;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&factory)))) {
        return std::nullopt;
    }
    std::optional<Decoded> out;
    IWICStream* stream = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICFormatConverter* converter = nullptr;
    if (SUCCEEDED(factory->CreateStream(&stream)) &&
        SUCCEEDED(stream->InitializeFromMemory(const_cast<BYTE*>(jpeg.data()), static_cast<DWORD>(jpeg.size()))) &&
        SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) &&
        SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
        SUCCEEDED(converter->Initialize(frame, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                                        WICBitmapPaletteTypeCustom))) {
        Decoded d;
        converter->GetSize(&d.width, &d.height);
        d.bgra.resize(std::size_t{4} * d.width * d.height);
        if (SUCCEEDED(converter->CopyPixels(nullptr, 4 * d.width, static_cast<UINT>(d.bgra.size()), d.bgra.data()))) {
            out = std::move(d);
        }
    }
    for (IUnknown* u : std::initializer_list<IUnknown*>{converter, frame, decoder, stream, factory})
        if (u != nullptr) u->Release();
    return out;
}

TEST(PicturesUnderWine, TheImagingComponentEncodesAJpegThatDecodesToThePicture) {
    // Left half blue, right half red.
    const std::uint32_t w = 64, h = 48;
    std::vector<std::uint8_t> picture(std::size_t{4} * w * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = picture.data() + (std::size_t{y} * w + x) * 4;
            p[0] = x < w / 2 ? 220 : 20;
            p[1] = 30;
            p[2] = x < w / 2 ? 20 : 220;
            p[3] = 255;
        }
    }
    auto jpeg = encode_jpeg(picture, w, h, 80);
    ASSERT_TRUE(jpeg) << jpeg.error().message();
    ASSERT_GE(jpeg->size(), 4u);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    auto decoded = decode(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, w);
    EXPECT_EQ(decoded->height, h);
    const auto at = [&](std::uint32_t x, std::uint32_t y, int c) { return decoded->bgra[(std::size_t{y} * w + x) * 4 + c]; };
    EXPECT_NEAR(at(8, 24, 0), 220, 20);
    EXPECT_NEAR(at(8, 24, 2), 20, 20);
    EXPECT_NEAR(at(56, 24, 0), 20, 20);
    EXPECT_NEAR(at(56, 24, 2), 220, 20);

    // Every quality encodes; Wine's encoder takes the "ImageQuality" option but keeps its own quantisation, so the
    // sizes are not compared here (the simulated encoder's test compares them).
    std::vector<std::uint8_t> busy(picture.size());
    for (std::size_t i = 0; i < busy.size(); ++i) busy[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    for (const std::uint32_t quality : {0u, 1u, 100u, 250u}) {
        auto encoded = encode_jpeg(busy, w, h, quality);
        ASSERT_TRUE(encoded) << quality;
        std::printf("quality %u: %zu bytes\n", quality, encoded->size());
        EXPECT_TRUE(decode(*encoded)) << quality;
    }
    EXPECT_EQ(error_text(encode_jpeg(picture, 7681, 1, 80)), "picture is too large");

    // A worker thread that never joined COM encodes too.
    std::string on_worker;
    std::thread worker([&] { on_worker = error_text(encode_jpeg(picture, w, h, 80)); });
    worker.join();
    EXPECT_EQ(on_worker, "ok");
}

TEST(PicturesUnderWine, TheScreenshotIsAJpegOfTheVirtualDisplay) {
    auto shot = take_screenshot();
    ASSERT_TRUE(shot) << shot.error().message();
    auto decoded = decode(*shot);
    ASSERT_TRUE(decoded);
    EXPECT_GT(decoded->width, 0u);
    EXPECT_LE(decoded->width, 1280u);
    EXPECT_EQ(decoded->width % 2, 0u);
}

TEST(OcrUnderWine, WithoutAnEngineEveryReadingSaysSoAndTheProbeFindsNothing) {
    std::vector<std::uint8_t> picture(std::size_t{4} * 64 * 32, 200);
    const std::string none = "Windows OCR has no language. Add a language in Windows settings, or use GET /ui.";
    EXPECT_EQ(error_text(run_windows_ocr(picture, 64, 32)), none);
    // On a worker that never joined COM as well.
    std::string on_worker;
    std::thread worker([&] { on_worker = error_text(run_windows_ocr(picture, 64, 32)); });
    worker.join();
    EXPECT_EQ(on_worker, none);
    EXPECT_FALSE(ocr_screen_has_text("anything"));
}

// A Notepad of the test's own, ended when the test ends.
struct Notepad {
    PROCESS_INFORMATION process{};
    HWND window = nullptr;
    bool start() {
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        wchar_t command[] = L"notepad.exe";
        if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
            return false;
        }
        return eventually([&] {
            window = nullptr;
            EnumWindows(
                [](HWND w, LPARAM self) -> BOOL {
                    auto* me = reinterpret_cast<Notepad*>(self);
                    DWORD pid = 0;
                    GetWindowThreadProcessId(w, &pid);
                    if (pid == me->process.dwProcessId && IsWindowVisible(w) && GetWindow(w, GW_OWNER) == nullptr) {
                        me->window = w;
                        return FALSE;
                    }
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(this));
            return window != nullptr;
        });
    }
    ~Notepad() {
        if (process.hProcess != nullptr) {
            TerminateProcess(process.hProcess, 0);
            WaitForSingleObject(process.hProcess, 5000);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
    }
};

std::int64_t id_of(HWND w) { return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(w)); }

TEST(WindowsUnderWine, AnotherProgramsWindowIsListedMovedMinimisedAndRestored) {
    Notepad notepad;
    ASSERT_TRUE(notepad.start()) << "notepad did not come up";
    const auto list = list_windows();
    const auto found = std::find_if(list.begin(), list.end(), [&](const WindowInfo& w) { return w.handle == id_of(notepad.window); });
    ASSERT_NE(found, list.end());
    EXPECT_NE(found->title.find("Notepad"), std::string::npos) << found->title;
    EXPECT_EQ(base::ascii_lowered(found->process), "notepad.exe");
    EXPECT_TRUE(is_program_window(reinterpret_cast<std::uintptr_t>(notepad.window)));

    EXPECT_EQ(error_text(run_window_action(WinAction{id_of(notepad.window), "", WinOp::move, 40, 50, 640, 480})), "ok");
    RECT r{};
    ASSERT_TRUE(eventually([&] { return GetWindowRect(notepad.window, &r) && r.left == 40 && r.top == 50; }));
    EXPECT_EQ(r.right - r.left, 640);
    EXPECT_EQ(r.bottom - r.top, 480);

    EXPECT_EQ(error_text(run_window_action(WinAction{std::nullopt, "notepad", WinOp::min})), "ok");
    EXPECT_TRUE(eventually([&] { return IsIconic(notepad.window) != FALSE; }));
    // A move of a minimised window restores it first.
    EXPECT_EQ(error_text(run_window_action(WinAction{id_of(notepad.window), "", WinOp::move, 60, 70, 500, 400})), "ok");
    EXPECT_TRUE(eventually([&] { return IsIconic(notepad.window) == FALSE; }));
    EXPECT_EQ(error_text(run_window_action(WinAction{id_of(notepad.window), "", WinOp::focus})), "ok");
    EXPECT_TRUE(wait_probe_window("NOTEPAD"));
}

TEST(WindowsUnderWine, ThisProgramsOwnWindowsAreNeitherListedNorTargets) {
    HWND own = CreateWindowExW(0, L"STATIC", L"Quillrest own window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300,
                               200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(own, nullptr);
    const auto listed = list_windows();
    EXPECT_TRUE(std::none_of(listed.begin(), listed.end(), [&](const WindowInfo& w) { return w.handle == id_of(own); }));
    EXPECT_FALSE(is_program_window(reinterpret_cast<std::uintptr_t>(own)));
    EXPECT_EQ(error_text(run_window_action(WinAction{id_of(own), "", WinOp::min})), std::string(NOT_A_WINDOW));
    EXPECT_FALSE(IsIconic(own));
    EXPECT_EQ(error_text(run_window_action(WinAction{id_of(own), "", WinOp::move, 3000, 3000, 16, 16})),
              std::string(NOT_A_WINDOW));
    RECT r{};
    GetWindowRect(own, &r);
    EXPECT_EQ(r.left, 10);
    DestroyWindow(own);

    // The control banner as well.
    shell::ACTIVE_CONTROLS.fetch_add(1);
    shell::show_control_banner();
    ASSERT_TRUE(eventually([] { return shell::BANNER_WINDOW.load() != 0; }));
    const auto banner = static_cast<std::int64_t>(shell::BANNER_WINDOW.load());
    for (const WinOp op : {WinOp::min, WinOp::max, WinOp::move}) {
        EXPECT_EQ(error_text(run_window_action(WinAction{banner, "", op, 3000, 3000, 16, 16})), std::string(NOT_A_WINDOW));
    }
    const HWND banner_window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(banner));
    EXPECT_FALSE(IsIconic(banner_window));
    GetWindowRect(banner_window, &r);
    EXPECT_LT(r.left, 1000);
    shell::reset_control_banner();
    EXPECT_EQ(error_text(run_window_action(WinAction{id_of(own), "", WinOp::min})), std::string(NOT_A_WINDOW));
}

}  // namespace
}  // namespace quill::actions
