#include "platform/ui_windows.hpp"

#include "platform/win32/wide.hpp"

namespace quill::platform {
namespace {

COLORREF colour(std::uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// The look of the banner on this thread, for its window procedure.
thread_local const BannerLook* banner_look = nullptr;
thread_local std::wstring banner_text;

LRESULT CALLBACK banner_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(window, &ps);
            RECT area;
            GetClientRect(window, &area);
            if (banner_look) {
                HBRUSH fill = CreateSolidBrush(colour(banner_look->background_rgb));
                FillRect(dc, &area, fill);
                DeleteObject(fill);
                SetBkMode(dc, TRANSPARENT);
                SetTextColor(dc, colour(banner_look->text_rgb));
                SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
                DrawTextW(dc, banner_text.c_str(), -1, &area, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
            }
            EndPaint(window, &ps);
            return 0;
        }
        case WM_CLOSE: DestroyWindow(window); return 0;
        case WM_DESTROY: PostQuitMessage(0); return 0;
        default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

struct DialogSearch {
    std::wstring caption;
};

BOOL CALLBACK choose_no(HWND window, LPARAM param) {
    const auto& search = *reinterpret_cast<const DialogSearch*>(param);
    wchar_t class_name[64] = {};
    if (GetClassNameW(window, class_name, 64) == 0 || std::wstring_view(class_name) != L"#32770") return TRUE;
    wchar_t title[32] = {};
    GetWindowTextW(window, title, 32);
    if (search.caption == title) PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
    return TRUE;
}

}  // namespace

base::Result<void> run_banner_window(const BannerLook& look, const std::function<void(WindowId)>& created) {
    HINSTANCE module = GetModuleHandleW(nullptr);
    const std::wstring class_name = win32::widen(look.class_name);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = banner_proc;
    wc.hInstance = module;
    wc.hbrBackground = CreateSolidBrush(colour(look.background_rgb));
    wc.lpszClassName = class_name.c_str();
    RegisterClassExW(&wc);  // a second banner finds the class registered already

    banner_look = &look;
    banner_text = win32::widen(look.text);
    const std::wstring title = win32::widen(look.title);
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, class_name.c_str(), title.c_str(),
                                  WS_POPUP | WS_VISIBLE | WS_CAPTION, look.x, look.y, look.width, look.height,
                                  nullptr, nullptr, module, nullptr);
    if (!window) {
        const DWORD failure = GetLastError();
        banner_look = nullptr;
        return base::Error(win32::error_text(failure));
    }
    created(reinterpret_cast<WindowId>(window));
    ShowWindow(window, SW_SHOW);
    SetWindowPos(window, HWND_TOPMOST, look.x, look.y, look.width, look.height, SWP_SHOWWINDOW);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    banner_look = nullptr;
    return {};
}

void close_window(WindowId window) {
    if (window) PostMessageW(reinterpret_cast<HWND>(window), WM_CLOSE, 0, 0);
}

UiThreadId current_ui_thread() { return GetCurrentThreadId(); }

void choose_no_in_message_boxes(UiThreadId thread, std::string_view caption) {
    DialogSearch search{win32::widen(caption)};
    EnumThreadWindows(thread, choose_no, reinterpret_cast<LPARAM>(&search));
}

}  // namespace quill::platform
