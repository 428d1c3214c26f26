#include "platform/win32/wide.hpp"

#include "base/utf.hpp"

namespace quill::platform::win32 {

std::optional<std::wstring> to_wide(std::string_view utf8) {
    auto wide = base::utf8_to_utf16(utf8);
    if (!wide) return std::nullopt;
    return std::wstring(wide->begin(), wide->end());
}

std::optional<std::string> from_wide(std::wstring_view wide) {
    auto text = base::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string from_wide_lossy(std::wstring_view wide) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    return base::utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

std::wstring widen(std::string_view utf8) { return to_wide(utf8).value_or(std::wstring()); }

std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 ? from_wide_lossy(std::wstring_view(buffer, n)) : std::string();
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
}

}  // namespace quill::platform::win32
