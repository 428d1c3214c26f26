// The UI Automation client and the caret watch on the real Windows calls, under Wine 10 on a virtual display. Wine
// 10 has the client: a window's element with its name, control type and rectangle is read for real, and the
// listing of the foreground window lists it. Its child lists come back as S_OK with no array, which we take as no
// children; the Value and Invoke patterns and SetFocus are not implemented, so the element actions answer with
// their failure sentences. The system caret is a real edit control's.

#include "actions/caret_watch.hpp"
#include "actions/element_actions.hpp"
#include "actions/ui_tree.hpp"
#include "input/input_lock.hpp"
#include "input/input_watch.hpp"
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

using quill::test::eventually;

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

// The window as UI Automation reads it, from a client in each apartment; its child list is empty, not a failure.
TEST(UiAutomationUnderWine, TheClientReadsAWindowAndItsEmptyChildList) {
    FocusWindow test_window;
    ASSERT_NE(test_window.window(), nullptr);
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(test_window.window(), &rect));
    for (const auto apartment : {platform::UiApartment::multithreaded, platform::UiApartment::single_threaded}) {
        // Each apartment on a thread of its own: a thread joins one apartment for its life.
        std::thread([&] {
            auto client = platform::open_ui_client(apartment);
            ASSERT_TRUE(client) << client.error().message();
            auto element = (*client)->element_for_window(reinterpret_cast<std::uintptr_t>(test_window.window()));
            ASSERT_TRUE(element) << element.error().message();
            auto& node = **element;
            auto type = node.control_type();
            ASSERT_TRUE(type) << type.error().message();
            EXPECT_EQ(*type, 50032) << "a window";
            auto name = node.name();
            ASSERT_TRUE(name) << name.error().message();
            EXPECT_EQ(*name, u"Caret test");
            auto bounds = node.bounds();
            ASSERT_TRUE(bounds) << bounds.error().message();
            EXPECT_EQ(bounds->left, rect.left);
            EXPECT_EQ(bounds->top, rect.top);
            EXPECT_EQ(bounds->right, rect.right);
            EXPECT_EQ(bounds->bottom, rect.bottom);
            auto offscreen = node.offscreen();
            ASSERT_TRUE(offscreen) << offscreen.error().message();
            EXPECT_FALSE(*offscreen);
            auto children = node.children();
            ASSERT_TRUE(children) << children.error().message();
            EXPECT_TRUE(children->empty()) << "Wine lists children now: the element actions below can reach them";
        }).join();
    }
}

// A listing of the foreground window lists the window; the element actions find it again and give the sentences
// of what Wine lacks, with the input lock taken as an agent takes it.
TEST(UiAutomationUnderWine, TheListingFindsTheWindowAndTheActionsSayWhatTheElementLacks) {
    FocusWindow test_window;
    ASSERT_NE(test_window.window(), nullptr);
    ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == test_window.window(); }));
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(test_window.window(), &rect));

    StoredUiTree tree(base::async::steady_clock());
    auto lines = list_ui_tree(tree, parse_ui_query("fg", "", "", "", "").value());
    ASSERT_TRUE(lines) << lines.error().message();
    const std::string expected = "e1 window \"Caret test\" " + std::to_string(rect.left) + "," +
                                 std::to_string(rect.top) + "," + std::to_string(rect.right - rect.left) + "," +
                                 std::to_string(rect.bottom - rect.top);
    EXPECT_EQ(*lines, std::vector<std::string>{expected});
    EXPECT_TRUE(wait_probe_element(tree.clock(), "caret"));
    EXPECT_FALSE(wait_probe_element(tree.clock(), "nothing like it"));

    // The watch of the real input, and the lock as an agent holds it.
    input::InputWatch watch;
    std::thread hooks([&] { watch.run_hook_thread(); });
    input::InputLock lock(watch, base::async::steady_clock());
    // The first look at the last-input time counts the input before it as a person's, for 400 ms.
    EXPECT_TRUE(eventually([&] {
        return lock.check_ui_action_allowed() == std::optional<std::string>("Take the input lock before invoke or set.");
    }));
    ASSERT_EQ(lock.take("tester", std::chrono::seconds(1)), input::LockOutcome::Granted);
    {
        input::InputSourceScope agent(input::InputSource::agent);
        ASSERT_EQ(lock.check_ui_action_allowed(), std::nullopt);
        const auto sentence = [](const base::Result<void>& r) { return r ? std::string("done") : r.error().message(); };
        EXPECT_EQ(sentence(set_element_text(tree, lock, "e1", "hello")),
                  "That element has no text value. POST /ui/click, or GET /ui?role=edit.");
        EXPECT_EQ(sentence(invoke_element(tree, lock, "e1")),
                  "That element cannot be invoked without the pointer. Nothing was clicked.");
        EXPECT_EQ(sentence(focus_element(tree, lock, "e1")), "That element could not take focus. Call GET /ui again.");
        EXPECT_EQ(sentence(invoke_element(tree, lock, "e2")),
                  "Unknown element id. Call GET /ui again and use an id from that tree.");
    }
    EXPECT_TRUE(lock.release("tester"));
    watch.stop_hooks();
    hooks.join();
}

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
