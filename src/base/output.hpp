#pragma once
// Whole lines to standard output and standard error. Each line (with its line feed) leaves in one write under one
// process-wide lock, so lines from many threads never interleave, even when both streams share one pipe (the log
// pipe replaces both at start). The lines go to whatever the standard handles are at the time of the call; a write
// that fails is ignored.

#include <string_view>

namespace quill::base {

void out_line(std::string_view line);
void err_line(std::string_view line);

}  // namespace quill::base
