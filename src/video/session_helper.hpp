#pragma once
// Capture inside another Windows session: the main program's side. A start runs a second copy of this program
// (the capture helper) in an existing session, connected back through a session pipe; a reader thread keeps the
// newest frame it sends. At most one helper runs, and starts are taken one at a time.

#include "base/error.hpp"
#include "platform/sessions.hpp"
#include "video/windows_edition.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quill::video {

struct SessionHelperOutcome {
    EditionInfo edition;
    bool ok = false;
    std::string message;
};

// Raised by every stop; a reader started under another value stores nothing more.
inline std::atomic<std::uint64_t> HELPER_GENERATION{0};

// How long a start waits for the helper to connect its pipe, in milliseconds (3,000). Tests that start the
// sanitizer-built program as the helper on a loaded machine give it longer.
inline std::atomic<std::int64_t> SESSION_CONNECT_LIMIT_MS{3000};

// The largest access unit the pipe carries.
inline constexpr std::uint32_t MAX_SESSION_FRAME = 8u * 1024 * 1024;

// Blocks for up to about 3 s (and longer while another start runs); run it on a blocking worker.
SessionHelperOutcome start_session_helper(std::optional<std::uint32_t> session);
// Ends the running helper, retires its reader and clears the stored frame.
void stop_session_helper();
// The newest frame of the current helper.
std::optional<std::vector<std::uint8_t>> latest_session_frame();

std::string session_open_failed_message();
std::string session_pipe_name(std::uint32_t session, std::span<const std::uint8_t, 8> random);
std::string helper_command_line(const std::string& program, std::uint32_t session, const std::string& pipe_name);

// The pipe's frames: a 4-byte little-endian length of 1 to MAX_SESSION_FRAME, then the access unit.
base::Result<void> write_session_frame(const platform::SessionPipe& pipe, std::span<const std::uint8_t> frame);
// Waits for the connect, reports it once, then stores frames until the pipe breaks, a bad length comes, or the
// generation moved on.
void session_pipe_reader(std::function<void(bool)> report, platform::SessionPipe pipe, std::uint64_t generation);

}  // namespace quill::video
