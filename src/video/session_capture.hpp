#pragma once
// Capture inside another Windows session: the helper's side. It captures and encodes the main picture of the
// session it runs in and writes the newest frame into the session pipe, on its own plain thread, with no runtime.

#include "base/error.hpp"

#include <string>

namespace quill::video {

// Returns only with an error: the pipe could not be opened, the capture not started, or a write failed.
base::Result<void> run_session_capture(const std::string& pipe_name);

}  // namespace quill::video
