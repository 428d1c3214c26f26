// The helper's end of a session pipe, as a program of its own for the Windows tests: it opens the pipe by name and
// follows its script, one step an argument:
//   frame:N   a whole frame of N bytes
//   slow:N    a frame of N bytes in small pieces with pauses between them
//   half:N    the length N and half of the bytes, then the program dies at once (exit code 3)
//   wait      never writes again (the test ends the program)
// Exit codes: 0 the script ran, 1 the pipe could not be opened, 2 a write failed, 4 a bad script.
// Byte i of a frame of N bytes is (N + i) mod 256.

#include "platform/sessions.hpp"
#include "video/session_helper.hpp"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> frame_of(std::uint32_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(n + i);
    return bytes;
}

std::vector<std::uint8_t> length_of(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 24)};
}

bool write_pieces(const quill::platform::SessionPipe& pipe, const std::vector<std::uint8_t>& bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        if (!quill::platform::write_session_pipe(pipe, std::span<const std::uint8_t>(bytes.data() + at, n))) return false;
        Sleep(20);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 4;
    auto pipe = quill::platform::open_session_pipe(argv[1]);
    if (!pipe) {
        std::fprintf(stderr, "%s\n", pipe.error().message().c_str());
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string step = argv[i];
        const auto colon = step.find(':');
        const std::string kind = step.substr(0, colon);
        const auto n = colon == std::string::npos ? 0u : static_cast<std::uint32_t>(std::stoul(step.substr(colon + 1)));
        if (kind == "frame") {
            if (!quill::video::write_session_frame(*pipe, frame_of(n))) return 2;
        } else if (kind == "slow") {
            const auto bytes = frame_of(n);
            if (!write_pieces(*pipe, length_of(n), 1) || !write_pieces(*pipe, bytes, (bytes.size() + 2) / 3)) return 2;
        } else if (kind == "half") {
            const auto bytes = frame_of(n);
            if (!quill::platform::write_session_pipe(*pipe, length_of(n))) return 2;
            if (!quill::platform::write_session_pipe(*pipe, std::span<const std::uint8_t>(bytes.data(), n / 2))) return 2;
            TerminateProcess(GetCurrentProcess(), 3);
        } else if (kind == "wait") {
            Sleep(INFINITE);
        } else {
            return 4;
        }
    }
    return 0;
}
