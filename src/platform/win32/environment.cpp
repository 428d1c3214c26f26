#include "platform/environment.hpp"

#include "platform/win32/wide.hpp"

#include <shellapi.h>

#include <vector>

namespace quill::platform {

std::optional<std::string> env_var(std::string_view name) {
    const std::wstring wname = win32::widen(name);
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::vector<wchar_t> buffer(n);
    DWORD got = GetEnvironmentVariableW(wname.c_str(), buffer.data(), n);
    if (got >= n) return std::nullopt;
    return win32::from_wide(std::wstring_view(buffer.data(), got));
}

base::Result<void> set_env_var(std::string_view name, const std::optional<std::string>& value) {
    const std::wstring wname = win32::widen(name);
    std::optional<std::wstring> wvalue;
    if (value) {
        wvalue = win32::to_wide(*value);
        if (!wvalue) return base::Error(win32::error_text(ERROR_NO_UNICODE_TRANSLATION));
    }
    if (!SetEnvironmentVariableW(wname.c_str(), wvalue ? wvalue->c_str() : nullptr)) {
        return base::Error(win32::error_text(GetLastError()));
    }
    return {};
}

std::vector<std::string> command_line_args() {
    std::vector<std::string> args;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) return args;
    for (int i = 0; i < argc; ++i) args.push_back(win32::from_wide_lossy(argv[i]));
    LocalFree(argv);
    return args;
}

std::optional<std::filesystem::path> program_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

void exit_process(int code) { ExitProcess(static_cast<UINT>(code)); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(win32::widen(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return win32::from_wide_lossy(path.native()); }

}  // namespace quill::platform
