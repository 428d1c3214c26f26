#include "platform/std_streams.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace quill::platform {

void close_handle(NativeHandle h) {
    if (h.valid()) ::close(static_cast<int>(h.value));
}

std::optional<PipeEnds> create_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return PipeEnds{NativeHandle{fds[0]}, NativeHandle{fds[1]}};
}

namespace {

base::Result<void> set_std(NativeHandle h, int fd, std::FILE* stream) {
    std::fflush(stream);
    if (::dup2(static_cast<int>(h.value), fd) < 0) return base::Error::from_errno(errno);
    return {};
}

}  // namespace

base::Result<void> set_std_output(NativeHandle h) { return set_std(h, STDOUT_FILENO, stdout); }
base::Result<void> set_std_error(NativeHandle h) { return set_std(h, STDERR_FILENO, stderr); }

NativeHandle duplicate_std_output() { return NativeHandle{::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)}; }
NativeHandle duplicate_std_error() { return NativeHandle{::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)}; }

base::Result<std::size_t> read_handle(NativeHandle h, std::span<char> buffer) {
    for (;;) {
        auto n = ::read(static_cast<int>(h.value), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return base::Error::from_errno(errno);
    }
}

namespace {

// Gives 0 or the errno of the write that failed. A reader that went away must not end the process through
// SIGPIPE (on Windows such a write simply fails): the signal is held back for this thread during the write and a
// SIGPIPE the write raised is taken off again before it is let through.
int write_all(int fd, std::string_view bytes) {
    const int saved_errno = errno;  // a log line must not disturb the caller's error
    sigset_t pipe_signal, old_mask, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

    int failure = 0;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? errno : EIO;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }

    if (failure == EPIPE && !already_pending) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved_errno;
    return failure;
}

}  // namespace

base::Result<void> write_handle(NativeHandle h, std::span<const char> bytes) {
    const int failure = write_all(static_cast<int>(h.value), std::string_view(bytes.data(), bytes.size()));
    if (failure != 0) return base::Error::from_errno(failure);
    return {};
}

base::Result<void> write_std_stream(base::StdStream stream, std::string_view bytes) {
    const int failure = write_all(stream == base::StdStream::output ? STDOUT_FILENO : STDERR_FILENO, bytes);
    // No standard stream at all is no failure: the line goes nowhere, as in a GUI program.
    if (failure != 0 && failure != EBADF) return base::Error::from_errno(failure);
    return {};
}

}  // namespace quill::platform
