#include "platform/sessions.hpp"

#include "platform/environment.hpp"
#include "platform/win32/wide.hpp"

#include <sddl.h>
#include <windows.h>
#include <wtsapi32.h>

#include <vector>

namespace quill::platform {

struct UserTokenState {
    HANDLE token = nullptr;
};
struct SecurityDescriptorState {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
};
struct SessionProcessState {
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
};
struct SessionPipeState {
    HANDLE pipe = INVALID_HANDLE_VALUE;
};

void UserTokenClose::operator()(UserTokenState* s) const {
    if (!s) return;
    if (s->token) CloseHandle(s->token);
    delete s;
}
void SecurityDescriptorFree::operator()(SecurityDescriptorState* s) const {
    if (!s) return;
    if (s->descriptor) LocalFree(s->descriptor);
    delete s;
}
void SessionProcessClose::operator()(SessionProcessState* s) const {
    if (!s) return;
    if (s->thread) CloseHandle(s->thread);
    if (s->process) CloseHandle(s->process);
    delete s;
}
void SessionPipeClose::operator()(SessionPipeState* s) const {
    if (!s) return;
    if (s->pipe != INVALID_HANDLE_VALUE) CloseHandle(s->pipe);
    delete s;
}

namespace {

base::Error last_error() { return base::Error(win32::error_text(GetLastError())); }

// Every operation on the pipe carries an OVERLAPPED, as its handle was made for; an operation that is not done
// by the time we give up on it is cancelled and waited for, so nothing writes into the OVERLAPPED after it goes.
struct Overlapped {
    OVERLAPPED o{};
    Overlapped() { o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() {
        if (o.hEvent) CloseHandle(o.hEvent);
    }
    bool valid() const { return o.hEvent != nullptr; }
};

// Waits whatever CancelIoEx answers: an operation it no longer finds may be completing just then, and one it
// could not cancel still completes some time; the completion sets the event either way.
void cancel_and_wait(HANDLE pipe, Overlapped& op) {
    DWORD ignored = 0;
    CancelIoEx(pipe, &op.o);
    GetOverlappedResult(pipe, &op.o, &ignored, TRUE);
}

}  // namespace

std::optional<std::uint32_t> active_console_session() {
    const DWORD session = WTSGetActiveConsoleSessionId();
    if (session == 0xFFFFFFFF) return std::nullopt;
    return session;
}

base::Result<UserToken> session_user_token(std::uint32_t session) {
    HANDLE token = nullptr;
    if (!WTSQueryUserToken(session, &token)) return last_error();
    if (!token || token == INVALID_HANDLE_VALUE) return base::Error("The handle is invalid.");
    return UserToken(new UserTokenState{token});
}

base::Result<std::string> token_user_sid(const UserToken& token) {
    if (!token) return base::Error("The handle is invalid.");
    DWORD size = 0;
    GetTokenInformation(token->token, TokenUser, nullptr, 0, &size);
    if (size == 0) return last_error();
    std::vector<std::uint8_t> buffer(size);
    if (!GetTokenInformation(token->token, TokenUser, buffer.data(), size, &size)) return last_error();
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text)) return last_error();
    std::string sid = win32::from_wide_lossy(text);
    LocalFree(text);
    return base::ok(std::move(sid));
}

base::Result<SecurityDescriptor> security_descriptor_from_text(const std::string& text) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::widen(text).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return last_error();
    return SecurityDescriptor(new SecurityDescriptorState{descriptor});
}

base::Result<SessionProcess> start_process_as_user(const UserToken& token, const std::filesystem::path& program,
                                                   const std::string& command_line) {
    if (!token) return base::Error("The handle is invalid.");
    std::wstring application = program.wstring();
    std::wstring line = win32::widen(command_line);
    std::wstring desktop = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = desktop.data();
    PROCESS_INFORMATION pi{};
    if (!CreateProcessAsUserW(token->token, application.c_str(), line.data(), nullptr, nullptr, FALSE,
                              CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return last_error();
    if (!pi.hProcess || pi.hProcess == INVALID_HANDLE_VALUE) {
        if (pi.hThread) CloseHandle(pi.hThread);
        return base::Error("The handle is invalid.");
    }
    return SessionProcess(new SessionProcessState{pi.hProcess, pi.hThread});
}

bool process_running(const SessionProcess& process) {
    return process && WaitForSingleObject(process->process, 0) != WAIT_OBJECT_0;
}

void terminate_process(const SessionProcess& process) {
    if (process) TerminateProcess(process->process, 1);
}

base::Result<SessionPipe> create_session_pipe(const std::string& name, const SecurityDescriptor& descriptor) {
    if (!descriptor) return base::Error("The handle is invalid.");
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor->descriptor;
    attributes.bInheritHandle = FALSE;
    HANDLE pipe = CreateNamedPipeW(win32::widen(name).c_str(),
                                   PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                   PIPE_REJECT_REMOTE_CLIENTS | PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                   65536, 65536, 3000, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) return last_error();
    return SessionPipe(new SessionPipeState{pipe});
}

bool connect_session_pipe(const SessionPipe& pipe, std::chrono::milliseconds limit) {
    if (!pipe) return false;
    Overlapped op;
    if (!op.valid()) return false;
    if (ConnectNamedPipe(pipe->pipe, &op.o)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return true;
    if (error != ERROR_IO_PENDING) return false;
    if (WaitForSingleObject(op.o.hEvent, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
        DWORD ignored = 0;
        return GetOverlappedResult(pipe->pipe, &op.o, &ignored, FALSE) != FALSE;
    }
    cancel_and_wait(pipe->pipe, op);
    return false;
}

base::Result<SessionPipe> open_session_pipe(const std::string& name) {
    HANDLE pipe = CreateFileW(win32::widen(name).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return last_error();
    return SessionPipe(new SessionPipeState{pipe});
}

base::Result<void> read_session_pipe(const SessionPipe& pipe, std::span<std::uint8_t> out) {
    if (!pipe) return base::Error("The handle is invalid.");
    std::size_t done = 0;
    while (done < out.size()) {
        Overlapped op;
        if (!op.valid()) return last_error();
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 65536));
        if (!ReadFile(pipe->pipe, out.data() + done, want, nullptr, &op.o)) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) return base::Error(win32::error_text(error));
        }
        // No time-out: the reader waits as long as the helper is silent and ends when the pipe breaks.
        if (!GetOverlappedResult(pipe->pipe, &op.o, &got, TRUE)) {
            const DWORD error = GetLastError();
            cancel_and_wait(pipe->pipe, op);
            return base::Error(win32::error_text(error));
        }
        if (got == 0) return base::Error("The pipe has been ended.");
        done += got;
    }
    return {};
}

base::Result<void> write_session_pipe(const SessionPipe& pipe, std::span<const std::uint8_t> bytes) {
    if (!pipe) return base::Error("The handle is invalid.");
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD wrote = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 65536));
        if (!WriteFile(pipe->pipe, bytes.data() + done, want, &wrote, nullptr)) return last_error();
        if (wrote == 0) return base::Error("The pipe took nothing.");
        done += wrote;
    }
    return {};
}

}  // namespace quill::platform
