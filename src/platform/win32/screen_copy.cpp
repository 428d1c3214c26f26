// Screen copying through GDI: BitBlt of the screen into a memory bitmap, read back top-down as 32-bit BGRA.

#include "platform/screen_copy.hpp"

#include <windows.h>

namespace quill::platform {

base::Result<void> copy_screen_rect(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                    CopiedPixels& copy) {
    copy.width = copy.height = 0;
    HDC screen = GetDC(nullptr);
    if (screen == nullptr) return base::Error(base::ErrorKind::not_found, "no screen");
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, static_cast<int>(width), static_cast<int>(height));
    HGDIOBJ old = memory && bitmap ? SelectObject(memory, bitmap) : nullptr;
    const BOOL blitted = memory && bitmap &&
                         BitBlt(memory, 0, 0, static_cast<int>(width), static_cast<int>(height), screen, x, y, SRCCOPY);
    // Every byte is written by the read below, so the reused buffer is only sized, not cleared.
    copy.pixels.resize(std::size_t{4} * width * height);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = static_cast<LONG>(width);
    info.bmiHeader.biHeight = -static_cast<LONG>(height);  // rows from the top
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    const int rows = blitted ? GetDIBits(memory, bitmap, 0, height, copy.pixels.data(), &info, DIB_RGB_COLORS) : 0;
    if (old != nullptr) SelectObject(memory, old);
    if (bitmap != nullptr) DeleteObject(bitmap);
    if (memory != nullptr) DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (!blitted || rows == 0) return base::Error("the screen did not answer");
    copy.width = width;
    copy.height = height;
    return {};
}

}  // namespace quill::platform
