#include "platform/std_streams.hpp"

#include "platform/win32/wide.hpp"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <optional>

namespace quill::platform {
namespace {

HANDLE as_handle(NativeHandle h) { return reinterpret_cast<HANDLE>(h.value); }
NativeHandle from_handle(HANDLE h) {
    return h == INVALID_HANDLE_VALUE || h == nullptr ? NativeHandle{} : NativeHandle{reinterpret_cast<std::intptr_t>(h)};
}

// A GUI-subsystem program's C runtime starts with stdout and stderr bound to nothing, so SetStdHandle alone does
// not reach printf or std::cout: the runtime's descriptor must be rebound to the handle too.
base::Result<void> set_std(NativeHandle h, DWORD which, std::FILE* stream, int fd_number) {
    std::optional<base::Error> failure;
    if (!SetStdHandle(which, as_handle(h))) failure = base::Error(win32::error_text(GetLastError()));
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), as_handle(h), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return base::Error(win32::error_text(GetLastError()));
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(copy);
        return base::Error::from_errno(errno).with_context("the C runtime took no descriptor for the handle");
    }
    std::fflush(stream);
    if (_dup2(fd, fd_number) != 0 && !failure) failure = base::Error::from_errno(errno);
    if (_fileno(stream) != fd_number) {
        // The runtime keeps no descriptor behind the stream at all: give it one, then rebind that.
        if ((std::freopen("NUL", "wb", stream) == nullptr || _dup2(fd, _fileno(stream)) != 0) && !failure) {
            failure = base::Error::from_errno(errno);
        }
    }
    _close(fd);
    std::setvbuf(stream, nullptr, _IONBF, 0);
    // _dup2 onto 1 or 2 resets the standard handle to its own copy; point it back at ours.
    SetStdHandle(which, as_handle(h));
    if (failure) return *failure;
    return {};
}

NativeHandle duplicate_std(DWORD which) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(which), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return NativeHandle{};
    }
    return from_handle(copy);
}

}  // namespace

void close_handle(NativeHandle h) {
    if (h.valid()) CloseHandle(as_handle(h));
}

std::optional<PipeEnds> create_pipe() {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return std::nullopt;
    return PipeEnds{from_handle(r), from_handle(w)};
}

base::Result<void> set_std_output(NativeHandle h) { return set_std(h, STD_OUTPUT_HANDLE, stdout, 1); }
base::Result<void> set_std_error(NativeHandle h) { return set_std(h, STD_ERROR_HANDLE, stderr, 2); }

NativeHandle duplicate_std_output() { return duplicate_std(STD_OUTPUT_HANDLE); }
NativeHandle duplicate_std_error() { return duplicate_std(STD_ERROR_HANDLE); }

base::Result<std::size_t> read_handle(NativeHandle h, std::span<char> buffer) {
    DWORD got = 0;
    if (ReadFile(as_handle(h), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return got;
    DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE) return std::size_t{0};
    return base::Error(win32::error_text(e));
}

base::Result<void> write_handle(NativeHandle h, std::span<const char> bytes) {
    while (!bytes.empty()) {
        DWORD put = 0;
        if (!WriteFile(as_handle(h), bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr)) {
            return base::Error(win32::error_text(GetLastError()));
        }
        if (put == 0) return base::Error(win32::error_text(ERROR_WRITE_FAULT));
        bytes = bytes.subspan(put);
    }
    return {};
}

// A GUI program may have no standard handle at all; then the line goes nowhere.
base::Result<void> write_std_stream(base::StdStream stream, std::string_view bytes) {
    HANDLE h = GetStdHandle(stream == base::StdStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
    return write_handle(from_handle(h), bytes);
}

}  // namespace quill::platform
