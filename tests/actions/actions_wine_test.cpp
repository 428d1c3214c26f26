// The UI Automation client and the caret watch on the real Windows calls, under Wine on a virtual display. Wine does
// not register CUIAutomation, so the "not available" path runs for real there; the system caret is a real edit
// control's, and the caret watch decides by it alone.

#include "actions/caret_watch.hpp"
#include "actions/ui_tree.hpp"
#include "platform/ui_automation.hpp"

#include "support/eventually.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quill::actions {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view NOT_AVAILABLE = "UI Automation is not available on this computer. Use snapshot or OCR.";

using quill::test::eventually;

TEST(UiAutomationUnderWine, MissingClientGivesTheSentenceEverywhere) {
    for (const auto apartment : {platform::UiApartment::multithreaded, platform::UiApartment::single_threaded}) {
        // Each apartment on a thread of its own: a thread joins one apartment for its life.
        std::thread([apartment] {
            auto client = platform::open_ui_client(apartment);
            ASSERT_FALSE(client);
            EXPECT_EQ(client.error().message(), NOT_AVAILABLE);
        }).join();
    }
    for (const char* scope : {"fg", "all"}) {
        auto listing = list_ui_tree(parse_ui_query(scope, "", "", "", "").value());
        ASSERT_FALSE(listing) << scope;
        EXPECT_EQ(listing.error().message(), NOT_AVAILABLE) << scope;
    }
    EXPECT_FALSE(wait_probe_element("OK"));
}

// A window with an edit control, a read-only one and a button, run by a thread of its own with its own message
// loop; the test moves the keyboard focus between them by asking that thread.
class FocusWindow {
public:
    static constexpr UINT FOCUS_EDIT = WM_APP + 1;
    static constexpr UINT FOCUS_BUTTON = WM_APP + 2;
    static constexpr UINT FOCUS_READ_ONLY = WM_APP + 3;

    FocusWindow() {
        thread_ = std::thread([this] { run(); });
        eventually([this] { return ready_.load(); });
    }
    ~FocusWindow() {
        if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
        thread_.join();
    }
    FocusWindow(const FocusWindow&) = delete;
    FocusWindow& operator=(const FocusWindow&) = delete;

    HWND window() const { return window_; }
    HWND read_only() const { return read_only_; }
    void focus(UINT which) { PostMessageW(window_, which, 0, 0); }

private:
    static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM w, LPARAM l) {
        auto* self = reinterpret_cast<FocusWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case FOCUS_EDIT:
                SetFocus(self->edit_);
                return 0;
            case FOCUS_BUTTON:
                SetFocus(self->button_);
                return 0;
            case FOCUS_READ_ONLY:
                SetFocus(self->read_only_);
                return 0;
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
            default:
                return DefWindowProcW(window, message, w, l);
        }
    }

    void run() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"QuillrestCaretTest";
        RegisterClassW(&wc);
        HWND window = CreateWindowExW(0, wc.lpszClassName, L"Caret test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40,
                                      400, 200, nullptr, nullptr, wc.hInstance, nullptr);
        if (window) {
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            edit_ = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER, 10, 10, 200, 24, window,
                                    nullptr, wc.hInstance, nullptr);
            read_only_ = CreateWindowExW(0, L"EDIT", L"fixed", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_READONLY, 10,
                                         90, 200, 24, window, nullptr, wc.hInstance, nullptr);
            button_ = CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 50, 80, 24,
                                      window, nullptr, wc.hInstance, nullptr);
            SetForegroundWindow(window);
            SetFocus(button_);
            window_ = window;
        }
        ready_ = true;
        MSG msg;
        while (window && GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    std::thread thread_;
    std::atomic<bool> ready_{false};
    HWND window_ = nullptr;
    HWND edit_ = nullptr;
    HWND button_ = nullptr;
    HWND read_only_ = nullptr;
};

// The foreground thread's focus and caret, as the caret watch reads them.
GUITHREADINFO gui_thread() {
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    GetGUIThreadInfo(0, &info);
    return info;
}

TEST(CaretUnderWine, SystemCaretOfARealEditDecidesTheWatch) {
    FocusWindow test_window;
    ASSERT_NE(test_window.window(), nullptr);
    ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == test_window.window(); }));
    EXPECT_FALSE(platform::system_caret_shown()) << "a button has the focus";

    auto stop = std::make_shared<std::atomic<bool>>(false);
    CaretWatch watch = start_caret_watch(stop);
    ASSERT_TRUE(watch.thread);
    std::uint64_t sent = 0;
    // Nothing is said until the focus first takes text.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(caret_message(*watch.state, sent), std::nullopt);

    test_window.focus(FocusWindow::FOCUS_EDIT);
    ASSERT_TRUE(eventually([] { return platform::system_caret_shown(); }));
    std::optional<std::string> said;
    ASSERT_TRUE(eventually([&] { return (said = caret_message(*watch.state, sent)).has_value(); }));
    EXPECT_EQ(*said, R"({"t":"caret","on":true})");

    // A read-only edit shows a caret too, and the caret is looked at first: the focus still takes text.
    test_window.focus(FocusWindow::FOCUS_READ_ONLY);
    ASSERT_TRUE(eventually([&] { return gui_thread().hwndFocus == test_window.read_only(); }));
    // The edit makes its caret while it handles the focus, just after the focus is seen to move.
    EXPECT_TRUE(eventually([&] { return gui_thread().hwndCaret == test_window.read_only(); }))
        << "the read-only edit shows no caret";
    std::this_thread::sleep_for(400ms);  // ten polls, any of which could have said off
    EXPECT_EQ(caret_message(*watch.state, sent), std::nullopt);

    test_window.focus(FocusWindow::FOCUS_BUTTON);
    ASSERT_TRUE(eventually([] { return !platform::system_caret_shown(); }));
    ASSERT_TRUE(eventually([&] { return (said = caret_message(*watch.state, sent)).has_value(); }));
    EXPECT_EQ(*said, R"({"t":"caret","on":false})");

    stop->store(true);
    stop_caret_watch(watch);
    EXPECT_FALSE(watch.thread);
}

}  // namespace
}  // namespace quill::actions
