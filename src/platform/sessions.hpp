#pragma once
// Windows sessions and the processes started in them: the console session, a session's signed-in user, a start
// of a program as that user, and the session pipe through which such a program talks back. Each handle type
// closes what it holds when it goes.

#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quill::platform {

struct UserTokenState;
struct UserTokenClose {
    void operator()(UserTokenState* s) const;
};
using UserToken = std::unique_ptr<UserTokenState, UserTokenClose>;

struct SecurityDescriptorState;
struct SecurityDescriptorFree {
    void operator()(SecurityDescriptorState* s) const;
};
using SecurityDescriptor = std::unique_ptr<SecurityDescriptorState, SecurityDescriptorFree>;

// A started process and its main thread; dropping it closes the handles and leaves the process running.
struct SessionProcessState;
struct SessionProcessClose {
    void operator()(SessionProcessState* s) const;
};
using SessionProcess = std::unique_ptr<SessionProcessState, SessionProcessClose>;

struct SessionPipeState;
struct SessionPipeClose {
    void operator()(SessionPipeState* s) const;
};
using SessionPipe = std::unique_ptr<SessionPipeState, SessionPipeClose>;

// The session attached to the physical console; none when no session is attached.
std::optional<std::uint32_t> active_console_session();
// The token of the user signed in to the session; an error when there is none or it may not be opened.
base::Result<UserToken> session_user_token(std::uint32_t session);
// The token's user SID in its text form ("S-1-5-...").
base::Result<std::string> token_user_sid(const UserToken& token);
// A security descriptor from its text form.
base::Result<SecurityDescriptor> security_descriptor_from_text(const std::string& text);
// Starts the program as the token's user on that session's interactive desktop, without a window, with the
// full command line (the program quoted first).
base::Result<SessionProcess> start_process_as_user(const UserToken& token, const std::filesystem::path& program,
                                                   const std::string& command_line);
bool process_running(const SessionProcess& process);
// Ends the process with exit code 1; failures are ignored.
void terminate_process(const SessionProcess& process);

// The listening end of a one-instance, inbound, local-only byte pipe that only the descriptor's users may open.
base::Result<SessionPipe> create_session_pipe(const std::string& name, const SecurityDescriptor& descriptor);
// Waits up to `limit` for the other end; true when it came. A wait that ran out leaves nothing pending.
bool connect_session_pipe(const SessionPipe& pipe, std::chrono::milliseconds limit);
// The writing end, opened by name.
base::Result<SessionPipe> open_session_pipe(const std::string& name);
// Blocks until the buffer is full; an error when the pipe broke or ended first.
base::Result<void> read_session_pipe(const SessionPipe& pipe, std::span<std::uint8_t> out);
base::Result<void> write_session_pipe(const SessionPipe& pipe, std::span<const std::uint8_t> bytes);

}  // namespace quill::platform
