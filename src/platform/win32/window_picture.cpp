// A window's own picture: PrintWindow with full content into a memory bitmap, the same process's visible pop-ups
// above it copied from the screen, read back top-down as 32-bit BGRA. Also the window checks of a window stream
// and the process's processor time.

#include "platform/process_times.hpp"
#include "platform/window_picture.hpp"
#include "platform/window_state.hpp"
#include "platform/win32/window_handle.hpp"

#include <windows.h>
#include <dwmapi.h>

#include <algorithm>

namespace quill::platform {
namespace {

using win32::to_hwnd;

constexpr UINT RENDER_FULL_CONTENT = 2;  // PW_RENDERFULLCONTENT
constexpr DWORD COPY_WITH_LAYERS = SRCCOPY | CAPTUREBLT;
constexpr int MOST_WINDOWS_ABOVE = 512;

// A failing query counts as not cloaked.
bool cloaked(HWND window) {
    DWORD value = 0;
    return SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &value, sizeof(value))) && value != 0;
}

// The pop-ups of the window's process that lie above it, copied from the screen where they overlap it.
void add_pop_ups(HWND window, const RECT& rect, HDC screen, HDC memory) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == 0) return;
    HWND above = window;
    for (int walked = 0; walked < MOST_WINDOWS_ABOVE; ++walked) {
        above = GetWindow(above, GW_HWNDPREV);
        if (above == nullptr) break;
        DWORD owner = 0;
        GetWindowThreadProcessId(above, &owner);
        if (owner != process || !IsWindowVisible(above) || cloaked(above)) continue;
        RECT pop{};
        RECT overlap{};
        if (!GetWindowRect(above, &pop) || !IntersectRect(&overlap, &pop, &rect)) continue;
        BitBlt(memory, overlap.left - rect.left, overlap.top - rect.top, overlap.right - overlap.left,
               overlap.bottom - overlap.top, screen, overlap.left, overlap.top, COPY_WITH_LAYERS);
    }
}

}  // namespace

std::optional<EdgeRect> window_rect(WindowId window) {
    RECT r{};
    if (!GetWindowRect(to_hwnd(window), &r)) return std::nullopt;
    return EdgeRect{r.left, r.top, r.right, r.bottom};
}

std::optional<std::vector<std::uint8_t>> print_window_picture(WindowId window, const EdgeRect& edges) {
    const HWND hwnd = to_hwnd(window);
    const int width = std::max(edges.right - edges.left, 0);
    const int height = std::max(edges.bottom - edges.top, 0);
    const RECT rect{edges.left, edges.top, edges.right, edges.bottom};
    HDC screen = GetDC(nullptr);
    if (screen == nullptr) return std::nullopt;
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = memory && bitmap ? SelectObject(memory, bitmap) : nullptr;
    const BOOL printed = memory && bitmap && PrintWindow(hwnd, memory, RENDER_FULL_CONTENT);
    if (printed) add_pop_ups(hwnd, rect, screen, memory);
    std::vector<std::uint8_t> pixels(std::size_t{4} * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // rows from the top
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    const int rows =
        printed ? GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS) : 0;
    if (old != nullptr) SelectObject(memory, old);
    if (bitmap != nullptr) DeleteObject(bitmap);
    if (memory != nullptr) DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (!printed || rows == 0) return std::nullopt;
    return pixels;
}

bool window_exists(WindowId window) { return IsWindow(to_hwnd(window)) != FALSE; }
bool window_visible(WindowId window) { return IsWindowVisible(to_hwnd(window)) != FALSE; }
bool window_minimised(WindowId window) { return IsIconic(to_hwnd(window)) != FALSE; }
void restore_window(WindowId window) { ShowWindow(to_hwnd(window), SW_RESTORE); }

std::optional<std::uint64_t> process_cpu_milliseconds() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
    const auto ticks = [](const FILETIME& t) {
        return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) / 10'000;  // 100 ns units
}

}  // namespace quill::platform
