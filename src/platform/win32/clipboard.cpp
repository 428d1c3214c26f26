#include "platform/clipboard.hpp"

#include "platform/win32/wide.hpp"

#include "base/utf.hpp"

#include <algorithm>
#include <cstring>

namespace quill::platform {

std::string read_clipboard_text(std::size_t max_units) {
    if (!OpenClipboard(nullptr)) return {};
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (data == nullptr) {
        CloseClipboard();
        return {};
    }
    const auto* units = static_cast<const char16_t*>(GlobalLock(data));
    if (units == nullptr) {
        CloseClipboard();
        return {};
    }
    const std::size_t room = std::min<std::size_t>(GlobalSize(data) / 2, max_units);
    std::size_t length = 0;
    while (length < room && units[length] != u'\0') ++length;
    std::string text = base::utf16_to_utf8_lossy(std::u16string_view(units, length));
    GlobalUnlock(data);
    CloseClipboard();
    return text;
}

bool write_clipboard_text(std::string_view text) {
    auto units = base::utf8_to_utf16(text);
    if (!units) return false;
    const std::size_t bytes = (units->size() + 1) * sizeof(char16_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (block == nullptr) return false;
    void* target = GlobalLock(block);
    if (target == nullptr) {
        GlobalFree(block);
        return false;
    }
    std::memcpy(target, units->c_str(), bytes);
    GlobalUnlock(block);
    if (!OpenClipboard(nullptr)) {
        GlobalFree(block);
        return false;
    }
    if (!EmptyClipboard()) {
        CloseClipboard();
        GlobalFree(block);
        return false;
    }
    const bool set = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
    CloseClipboard();
    if (!set) GlobalFree(block);
    return set;
}

}  // namespace quill::platform
