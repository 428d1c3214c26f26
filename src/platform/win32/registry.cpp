#include "platform/registry.hpp"

#include "platform/win32/wide.hpp"

#include <vector>

namespace quill::platform {

std::optional<RegistryText> registry_text(RegistryHive hive, std::string_view key, std::string_view value,
                                          std::size_t max_bytes) {
    HKEY root = hive == RegistryHive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    std::vector<wchar_t> buffer(max_bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>(max_bytes);
    const std::wstring wkey = win32::widen(key), wvalue = win32::widen(value);
    if (RegGetValueW(root, wkey.c_str(), wvalue.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    const std::size_t units = std::min<std::size_t>(size / sizeof(wchar_t), max_bytes / sizeof(wchar_t));
    std::wstring_view text(buffer.data(), units);
    text = text.substr(0, text.find(L'\0'));
    return RegistryText{win32::from_wide_lossy(text), size};
}

}  // namespace quill::platform
