#pragma once
// The capture helper's command line: "--session-capture" with a Windows session number and "--session-pipe" with
// the name of the pipe the main program listens on.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quill::app {

struct SessionArgs {
    std::uint32_t session = 0;
    std::string pipe_name;
};

// Takes the arguments with the program path first. A value selects the capture helper; nothing, the normal mode.
std::optional<SessionArgs> parse_session_args(const std::vector<std::string>& args);

}  // namespace quill::app
