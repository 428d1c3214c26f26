#include "platform/tray.hpp"

#include "platform/win32/wide.hpp"

#include <shellapi.h>

#include <atomic>
#include <mutex>

namespace quill::platform {
namespace {

constexpr UINT ICON_ID = 1;
constexpr UINT ICON_MESSAGE = WM_APP;

std::atomic<HWND> tray_window{nullptr};
std::atomic<UINT> taskbar_created{0};
std::mutex icon_mutex;
HICON tray_icon = nullptr;
const TrayCallbacks* callbacks = nullptr;  // the running tray's, on its own thread

NOTIFYICONDATAW icon_record(HWND window, const std::string& tip) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = ICON_ID;
    data.uCallbackMessage = ICON_MESSAGE;
    data.hIcon = tray_icon;
    const std::wstring wide = win32::widen(tip);
    const std::size_t n = std::min<std::size_t>(wide.size(), std::size(data.szTip) - 1);
    wide.copy(data.szTip, n);
    data.szTip[n] = L'\0';
    return data;
}

void add_icon(HWND window) {
    std::lock_guard lock(icon_mutex);
    NOTIFYICONDATAW data = icon_record(window, callbacks && callbacks->tip ? callbacks->tip() : std::string());
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    Shell_NotifyIconW(NIM_ADD, &data);
}

void show_menu(HWND window) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    const auto labels = callbacks->menu_labels ? callbacks->menu_labels() : std::vector<std::string>{};
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::wstring label = win32::widen(labels[i]);
        AppendMenuW(menu, MF_STRING, i + 1, label.c_str());
    }
    POINT at{};
    GetCursorPos(&at);
    SetForegroundWindow(window);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
}

LRESULT CALLBACK tray_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (const UINT recreated = taskbar_created.load(); recreated != 0 && message == recreated) {
        add_icon(window);
        return 0;
    }
    switch (message) {
        case WM_DESTROY: PostQuitMessage(0); return 0;
        case WM_ENDSESSION:
            if (wparam && callbacks->session_ending) callbacks->session_ending();
            return 0;
        case WM_COMMAND:
            if (callbacks->menu_chosen) callbacks->menu_chosen(LOWORD(wparam));
            return 0;
        case ICON_MESSAGE:
            switch (static_cast<UINT>(lparam & 0xFFFFFFFF)) {
                case WM_LBUTTONDBLCLK:
                    if (callbacks->double_clicked) callbacks->double_clicked();
                    break;
                case WM_RBUTTONUP: show_menu(window); break;
                default: break;
            }
            return 0;
        default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

base::Result<void> run_tray(const TrayCallbacks& given) {
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = tray_proc;
    wc.hInstance = module;
    wc.lpszClassName = L"QuillrestTray";
    RegisterClassExW(&wc);
    // A hidden top-level tool window, not a message-only one: only top-level windows hear the "TaskbarCreated"
    // and session-end broadcasts.
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, L"QuillrestTray", L"Quillrest", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, module, nullptr);
    if (!window) return base::Error(win32::error_text(GetLastError()));
    HICON icon = LoadIconW(nullptr, IDI_APPLICATION);
    if (!icon) {
        const DWORD error = GetLastError();
        DestroyWindow(window);
        return base::Error(win32::error_text(error));
    }
    callbacks = &given;
    {
        std::lock_guard lock(icon_mutex);
        tray_icon = icon;
    }
    taskbar_created.store(RegisterWindowMessageW(L"TaskbarCreated"));
    tray_window.store(window);
    add_icon(window);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    tray_window.store(nullptr);
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = ICON_ID;
    Shell_NotifyIconW(NIM_DELETE, &data);
    DestroyWindow(window);
    callbacks = nullptr;
    return {};
}

void set_tray_tip(const std::string& tip) {
    HWND window = tray_window.load();
    if (!window) return;
    std::lock_guard lock(icon_mutex);
    NOTIFYICONDATAW data = icon_record(window, tip);
    data.uFlags = NIF_TIP;
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

void quit_tray() {
    if (HWND window = tray_window.load()) PostMessageW(window, WM_CLOSE, 0, 0);
}

}  // namespace quill::platform
