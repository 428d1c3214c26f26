#include "platform/clipboard.hpp"

#include "platform/win32/wide.hpp"

#include "base/utf.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace quill::platform {
namespace {

// The clipboard's Unicode text (up to its first NUL and `max_units` units), read while it is open; nothing when
// it holds none or the block cannot be locked.
std::optional<std::wstring> read_open_clipboard(std::size_t max_units) {
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (!data) return std::nullopt;
    const auto* units = static_cast<const wchar_t*>(GlobalLock(data));
    if (!units) return std::nullopt;
    const std::size_t limit = std::min<std::size_t>(GlobalSize(data) / sizeof(wchar_t), max_units);
    std::size_t length = 0;
    while (length < limit && units[length] != L'\0') ++length;
    std::wstring text(units, length);
    GlobalUnlock(data);
    return text;
}

// A movable block with the units and a terminating NUL; nothing when it cannot be made.
HGLOBAL global_text(const std::wstring& units) {
    const std::size_t bytes = (units.size() + 1) * sizeof(wchar_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block) return nullptr;
    void* target = GlobalLock(block);
    if (!target) {
        GlobalFree(block);
        return nullptr;
    }
    std::memcpy(target, units.c_str(), bytes);
    GlobalUnlock(block);
    return block;
}

}  // namespace

std::string get_clipboard_text(std::size_t max_units) {
    if (!OpenClipboard(nullptr)) return {};
    const auto text = read_open_clipboard(max_units);
    CloseClipboard();
    return text ? win32::from_wide_lossy(*text) : std::string();
}

bool set_clipboard_text(std::string_view text) {
    const auto units = win32::to_wide(base::utf8_lossy(base::utf8_prefix(text, CLIPBOARD_CHARACTERS)));
    if (!units) return false;
    HGLOBAL block = global_text(*units);
    if (!block) return false;
    if (!OpenClipboard(nullptr)) {
        GlobalFree(block);
        return false;
    }
    // The text the clipboard holds now, read under this same open: a set that fails after the empty puts it back.
    const auto before = read_open_clipboard(SIZE_MAX / sizeof(wchar_t) - 1);
    if (!EmptyClipboard()) {
        CloseClipboard();
        GlobalFree(block);
        return false;
    }
    const bool set = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
    if (!set) {
        GlobalFree(block);
        if (before) {
            if (HGLOBAL restore = global_text(*before); restore && !SetClipboardData(CF_UNICODETEXT, restore))
                GlobalFree(restore);
        }
    }
    CloseClipboard();
    return set;
}

}  // namespace quill::platform
