#pragma once
// Whole lines to standard output and standard error. Each line (with its line feed) leaves in one write under one
// process-wide lock, so lines from many threads never interleave, even when both streams share one pipe (the log
// pipe replaces both at start). The lines go to whatever the standard handles are at the time of the call; a write
// that fails is ignored.

#include "base/error.hpp"

#include <functional>
#include <string_view>

namespace quill::base {

void out_line(std::string_view line);
void err_line(std::string_view line);

enum class StdStream { output, error };

// What puts a line's bytes on a standard stream: all of them, or an error. The platform layer sits above this
// library, so the program's start installs the system's writer here (platform::write_std_stream); until then, and
// in programs without the platform layer, the C library's standard streams serve. A test may install a writer of
// its own that keeps the lines. The writer is called under the lock each line already takes, one line at a time.
using StdWriter = std::function<Result<void>(StdStream stream, std::string_view bytes)>;
// Installs the writer (an empty one: the C library's streams) and returns the one it replaces.
StdWriter set_std_writer(StdWriter writer);

}  // namespace quill::base
