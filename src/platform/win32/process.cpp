#include "platform/process.hpp"

#include "platform/environment.hpp"

#include "platform/win32/wide.hpp"

namespace quill::platform {

base::Result<int> run_process(const std::string& program, const std::vector<std::string>& args) {
    std::wstring line = win32::widen(build_command_line(program, args));

    // The child's output goes nowhere: NUL, inheritable, for all three standard handles.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, nul != INVALID_HANDLE_VALUE,
                                  CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    DWORD start_error = GetLastError();
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!started) return base::Error(win32::error_text(start_error));
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

base::Result<void> start_program(const std::filesystem::path& program) {
    // The program's own path as the first argument, quoted, as a started program expects to find it.
    std::wstring line = win32::widen(quote_command_line_arg(path_to_utf8(program)));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return base::Error(win32::error_text(GetLastError()));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}

}  // namespace quill::platform
