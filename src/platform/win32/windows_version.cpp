#include "platform/windows_version.hpp"

#include "platform/win32/wide.hpp"

namespace quill::platform {

std::optional<WindowsVersion> windows_version() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return std::nullopt;
    auto rtl_get_version =
        reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (rtl_get_version == nullptr) return std::nullopt;
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);  // 284
    if (rtl_get_version(&info) != 0) return std::nullopt;
    return WindowsVersion{info.dwMajorVersion, info.dwMinorVersion, info.wProductType};
}

std::optional<std::uint32_t> product_info(std::uint32_t major, std::uint32_t minor) {
    DWORD product = 0;
    if (!GetProductInfo(major, minor, 0, 0, &product)) return std::nullopt;
    return static_cast<std::uint32_t>(product);
}

std::optional<std::uint32_t> registry_dword(RegistryHive hive, std::string_view key, std::string_view value) {
    HKEY root = hive == RegistryHive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    const std::wstring wkey = win32::widen(key), wvalue = win32::widen(value);
    DWORD data = 0;
    DWORD size = sizeof(data);
    if (RegGetValueW(root, wkey.c_str(), wvalue.c_str(), RRF_RT_REG_DWORD, nullptr, &data, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(data);
}

}  // namespace quill::platform
