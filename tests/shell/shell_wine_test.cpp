// The banner, the viewer prompt and the tray as real Win32 windows, under Wine on a virtual display: what the
// simulated desktop stands in for on Linux.

#include "shell/banner.hpp"
#include "shell/tray.hpp"
#include "shell/viewer_prompt.hpp"

#include "platform/message_box.hpp"

#include "support/eventually.hpp"

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace quill::shell {
namespace {

using namespace std::chrono_literals;

using quill::test::eventually;

HWND banner() { return FindWindowW(L"QuillrestBanner", L"Quillrest"); }

TEST(ShellUnderWine, BannerIsATopmostWindowUntilTheReset) {
    ACTIVE_CONTROLS.fetch_add(1);
    show_control_banner();
    ASSERT_TRUE(eventually([] { return BANNER_WINDOW.load() != 0 && IsWindowVisible(banner()); }));
    EXPECT_TRUE(GetWindowLongPtrW(banner(), GWL_EXSTYLE) & WS_EX_TOPMOST);
    RECT r{};
    GetWindowRect(banner(), &r);
    EXPECT_EQ(r.left, 24);
    EXPECT_EQ(r.top, 24);
    reset_control_banner();
    EXPECT_TRUE(eventually([] { return banner() == nullptr; }));
}

// Nobody answers the prompt: its time-out answers No on the prompt's own box; an update question open on another
// thread stays open.
TEST(ShellUnderWine, UnansweredPromptIsRefusedAndOtherQuillrestBoxesLeftOpen) {
    auto update_answer = std::make_shared<std::optional<platform::MessageBoxAnswer>>();
    std::thread update([update_answer] {
        platform::MessageBoxRequest question;
        question.caption = "Quillrest";
        question.text = "update?";
        question.buttons = platform::MessageBoxButtons::YesNoCancel;
        *update_answer = platform::show_message_box(question);
    });
    if (!eventually([] { return FindWindowW(L"#32770", L"Quillrest") != nullptr; })) {
        update.detach();  // its box never came up, so nothing here can end it
        FAIL() << "the update question did not come up";
    }

    EXPECT_FALSE(ask_viewer_prompt(1s));

    // The prompt's own box is gone by now, so the one left is the update question: the user's Cancel is its
    // answer, unless the time-out answered it first.
    if (HWND question = FindWindowW(L"#32770", L"Quillrest")) {
        PostMessageW(question, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
    update.join();
    EXPECT_EQ(*update_answer, platform::MessageBoxAnswer::Cancel) << "the update question was answered for the user";
}

// The tray's window is top-level (found by FindWindow, which never finds message-only windows), so the session's
// end reaches it, and its handler has run by the time the message is handled.
TEST(ShellUnderWine, TrayWindowHearsTheEndOfTheSession) {
    std::atomic<int> ends{0};
    auto [sender, commands] = make_tray_channel();
    start_tray(std::move(sender), true, [&ends] { ++ends; });
    HWND tray = nullptr;
    ASSERT_TRUE(eventually([&tray] { return (tray = FindWindowW(L"QuillrestTray", L"Quillrest")) != nullptr; }));
    // The icon is there: the notification area knows it by its window and id, so a change of its tip succeeds.
    EXPECT_TRUE(eventually([tray] {
        NOTIFYICONDATAW icon{};
        icon.cbSize = sizeof icon;
        icon.hWnd = tray;
        icon.uID = 1;
        icon.uFlags = NIF_TIP;
        return Shell_NotifyIconW(NIM_MODIFY, &icon) != FALSE;
    }));
    SendMessageW(tray, WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(ends.load(), 1);
    SendMessageW(tray, WM_COMMAND, 3, 0);  // Quit from the menu
    auto quit = commands.try_receive();
    ASSERT_TRUE(quit);
    EXPECT_EQ(*quit, TrayCommand::Quit);
    EXPECT_TRUE(eventually([] { return FindWindowW(L"QuillrestTray", L"Quillrest") == nullptr; }));
}

}  // namespace
}  // namespace quill::shell
