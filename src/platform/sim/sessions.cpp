#include "platform/sessions.hpp"

#include "platform/sim/session_world.hpp"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace quill::platform {

struct UserTokenState {
    std::string sid;
};
struct SecurityDescriptorState {
    std::string text;
};
struct SessionProcessState {
    pid_t pid = -1;
    std::mutex lock;
    bool reaped = false;
};
struct SessionPipeState {
    int listener = -1;
    int stream = -1;
    bool counted = false;  // a listening end, counted in the session world
};

void UserTokenClose::operator()(UserTokenState* s) const { delete s; }
void SecurityDescriptorFree::operator()(SecurityDescriptorState* s) const { delete s; }
// The handles go; the child is reaped by whoever terminates it or sees it end.
void SessionProcessClose::operator()(SessionProcessState* s) const { delete s; }
void SessionPipeClose::operator()(SessionPipeState* s) const {
    if (!s) return;
    if (s->listener >= 0) ::close(s->listener);
    if (s->stream >= 0) ::close(s->stream);
    if (s->counted) {
        auto [lock, w] = sim::session_world();
        --w->open_pipes;
    }
    delete s;
}

namespace sim {

std::pair<std::unique_lock<std::mutex>, SessionWorld*> session_world() {
    static std::mutex lock;
    static SessionWorld* world = new SessionWorld;
    return {std::unique_lock(lock), world};
}

void reset_session_world() {
    auto [lock, w] = session_world();
    // The pipes still open are a fact, not a setting: a reader of an earlier test may still hold its own.
    const int open = w->open_pipes;
    *w = SessionWorld{};
    w->open_pipes = open;
}

}  // namespace sim

namespace {

// A Windows command line split the way the program's C runtime would, for the quotes this program writes.
std::vector<std::string> split_command_line(const std::string& line) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) out.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) out.push_back(current);
    return out;
}

sockaddr_un pipe_address(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t n = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), n);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return address;
}

}  // namespace

std::optional<std::uint32_t> active_console_session() {
    auto [lock, w] = sim::session_world();
    return w->console;
}

base::Result<UserToken> session_user_token(std::uint32_t session) {
    auto [lock, w] = sim::session_world();
    auto it = w->sessions.find(session);
    if (it == w->sessions.end() || !it->second.user_sid) return base::Error("A required privilege is not held by the client.");
    return UserToken(new UserTokenState{*it->second.user_sid});
}

base::Result<std::string> token_user_sid(const UserToken& token) {
    if (!token) return base::Error("The handle is invalid.");
    return base::ok(token->sid);
}

base::Result<SecurityDescriptor> security_descriptor_from_text(const std::string& text) {
    auto [lock, w] = sim::session_world();
    if (w->descriptor_fails || text.rfind("D:", 0) != 0) return base::Error("The security descriptor structure is invalid.");
    return SecurityDescriptor(new SecurityDescriptorState{text});
}

base::Result<SessionProcess> start_process_as_user(const UserToken& token, const std::filesystem::path& program,
                                                   const std::string& command_line) {
    if (!token) return base::Error("The handle is invalid.");
    {
        auto [lock, w] = sim::session_world();
        w->started.push_back(command_line);
        if (w->process_start_fails) return base::Error("Access is denied.");
    }
    auto args = split_command_line(command_line);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (failed != 0) return base::Error::from_errno(failed);
    {
        auto [lock, w] = sim::session_world();
        w->pids.push_back(pid);
    }
    auto process = SessionProcess(new SessionProcessState);
    process->pid = pid;
    return process;
}

bool process_running(const SessionProcess& process) {
    if (!process) return false;
    std::lock_guard guard(process->lock);
    if (process->reaped) return false;
    int status = 0;
    if (::waitpid(process->pid, &status, WNOHANG) == 0) return true;
    process->reaped = true;
    return false;
}

void terminate_process(const SessionProcess& process) {
    if (!process) return;
    std::lock_guard guard(process->lock);
    if (process->reaped) return;
    ::kill(process->pid, SIGKILL);
    int status = 0;
    ::waitpid(process->pid, &status, 0);
    process->reaped = true;
}

base::Result<SessionPipe> create_session_pipe(const std::string& name, const SecurityDescriptor& descriptor) {
    if (!descriptor) return base::Error("The handle is invalid.");
    auto pipe = SessionPipe(new SessionPipeState);
    pipe->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (pipe->listener < 0) return base::Error::from_errno(errno);
    socklen_t length = 0;
    auto address = pipe_address(name, length);
    // One instance only: a second pipe of the same name is refused, as the first-instance flag does.
    if (::bind(pipe->listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(pipe->listener, 1) != 0)
        return base::Error::from_errno(errno);
    auto [lock, w] = sim::session_world();
    ++w->open_pipes;
    pipe->counted = true;
    return pipe;
}

bool connect_session_pipe(const SessionPipe& pipe, std::chrono::milliseconds limit) {
    if (!pipe || pipe->listener < 0) return false;
    pollfd p{pipe->listener, POLLIN, 0};
    int ready = -1;
    do {
        ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    pipe->stream = ::accept4(pipe->listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Like a pipe instance, nobody else can come in once one writer is there.
    ::close(pipe->listener);
    pipe->listener = -1;
    return pipe->stream >= 0;
}

base::Result<SessionPipe> open_session_pipe(const std::string& name) {
    auto pipe = SessionPipe(new SessionPipeState);
    pipe->stream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (pipe->stream < 0) return base::Error::from_errno(errno);
    socklen_t length = 0;
    auto address = pipe_address(name, length);
    if (::connect(pipe->stream, reinterpret_cast<sockaddr*>(&address), length) != 0)
        return base::Error::from_errno(errno);
    return pipe;
}

base::Result<void> read_session_pipe(const SessionPipe& pipe, std::span<std::uint8_t> out) {
    if (!pipe || pipe->stream < 0) return base::Error("The pipe is not connected.");
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::recv(pipe->stream, out.data() + done, out.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Error::from_errno(errno);
        if (n == 0) return base::Error("The pipe has been ended.");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

base::Result<void> write_session_pipe(const SessionPipe& pipe, std::span<const std::uint8_t> bytes) {
    if (!pipe || pipe->stream < 0) return base::Error("The pipe is not connected.");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(pipe->stream, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Error::from_errno(errno);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace quill::platform
