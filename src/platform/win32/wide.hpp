#pragma once
// UTF-16 stays inside this folder: conversions at the edge of every Windows call.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace quill::platform::win32 {

// Strict: nothing when the text is not valid UTF-8.
std::optional<std::wstring> to_wide(std::string_view utf8);
// Strict: nothing when the text is not valid UTF-16.
std::optional<std::string> from_wide(std::wstring_view wide);
// Lossy: an unpaired surrogate becomes U+FFFD.
std::string from_wide_lossy(std::wstring_view wide);
// For names we build ourselves (always valid).
std::wstring widen(std::string_view utf8);

// The system's text for an error code.
std::string error_text(DWORD code);

}  // namespace quill::platform::win32
