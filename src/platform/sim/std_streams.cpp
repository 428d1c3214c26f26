#include "platform/std_streams.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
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

bool set_std(NativeHandle h, int fd, std::FILE* stream) {
    std::fflush(stream);
    return ::dup2(static_cast<int>(h.value), fd) >= 0;
}

}  // namespace

bool set_std_output(NativeHandle h) { return set_std(h, STDOUT_FILENO, stdout); }
bool set_std_error(NativeHandle h) { return set_std(h, STDERR_FILENO, stderr); }

NativeHandle duplicate_std_output() { return NativeHandle{::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)}; }
NativeHandle duplicate_std_error() { return NativeHandle{::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)}; }

base::Result<std::size_t> read_handle(NativeHandle h, std::span<char> buffer) {
    for (;;) {
        auto n = ::read(static_cast<int>(h.value), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return base::Error::from_errno(errno);
    }
}

bool write_handle(NativeHandle h, std::span<const char> bytes) {
    while (!bytes.empty()) {
        auto n = ::write(static_cast<int>(h.value), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace quill::platform
