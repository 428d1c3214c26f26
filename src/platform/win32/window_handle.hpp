#pragma once
// A window's handle and the number the rest of the program knows it by.

#include "platform/ui_windows.hpp"

#include <windows.h>

#include <cstdint>

namespace quill::platform::win32 {

inline HWND to_hwnd(WindowId window) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)); }
inline WindowId to_id(HWND window) { return static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(window)); }

}  // namespace quill::platform::win32
