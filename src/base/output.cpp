#include "base/output.hpp"

#include <mutex>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <unistd.h>
#endif

namespace quill::base {
namespace {

enum class Stream { out, err };

std::mutex& line_lock() {
    static std::mutex lock;
    return lock;
}

#ifdef _WIN32

// A GUI program may have no standard handle at all; then the line goes nowhere.
void write_all(Stream stream, std::string_view bytes) {
    HANDLE h = GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    while (!bytes.empty()) {
        DWORD put = 0;
        if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) || put == 0) return;
        bytes.remove_prefix(put);
    }
}

#else

// A reader that went away must not end the process through SIGPIPE: the signal is held back for this thread
// during the write and a SIGPIPE the write raised is taken off again before it is let through.
void write_all(Stream stream, std::string_view bytes) {
    const int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
    const int saved_errno = errno;  // a log line must not disturb the caller's error
    sigset_t pipe_signal, old_mask, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

    bool broken = false;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken = n < 0 && errno == EPIPE;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }

    if (broken && !already_pending) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved_errno;
}

#endif

void write_line(Stream stream, std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.push_back('\n');
    std::lock_guard guard(line_lock());
    write_all(stream, bytes);
}

}  // namespace

void out_line(std::string_view line) { write_line(Stream::out, line); }
void err_line(std::string_view line) { write_line(Stream::err, line); }

}  // namespace quill::base
