#pragma once
// The program's two modes and their start.

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quill::app {

// The whole process: log set-up, then the capture helper or the normal mode. Gives the exit code on success;
// an error line is printed and the process ends with code 1 otherwise.
int run_program(const std::vector<std::string>& args);

// Console title, DPI awareness, the asynchronous runtime, and the main run on it until it ends.
base::Result<void> run_normal_mode();

// Captures this session's screen into the pipe. Not part of this build yet: it ends with an error at once.
base::Result<void> run_session_capture(std::uint32_t session, const std::string& pipe_name);

}  // namespace quill::app
